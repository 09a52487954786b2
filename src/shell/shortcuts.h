#pragma once
// Global shortcuts, deep links and start at login.
#include <string>
#include <utility>

namespace quvo {

// The Quick Ask shortcut text (QUVO_QUICK_ASK_HOTKEY when it parses, else "Control+Alt+Space") and
// the open shortcut text ("Control+Alt+Shift+Space").
std::pair<std::string, std::string> read_hotkeys();

}  // namespace quvo

#include "platform/app.h"

namespace quvo {

// Hands the two parsed shortcuts to the global-shortcut facility before the application runs.
void install_global_shortcuts(platform::App& app, const std::pair<std::string, std::string>& hotkeys);

// Registers the Quick Ask shortcut and then the open shortcut; failures are warnings.
void register_shortcuts(platform::App& app);

}  // namespace quvo
