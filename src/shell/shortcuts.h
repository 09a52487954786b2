#pragma once
// The two global shortcuts: Quick Ask (QUVO_QUICK_ASK_HOTKEY when it parses, else "Control+Alt+Space")
// toggles Quick Ask, and "Control+Alt+Shift+Space" brings up the main window.
#include <optional>
#include <string>
#include <utility>

#include "platform/app/app.h"
#include "platform/desktop/global_shortcuts.h"

namespace quvo {

// The Quick Ask shortcut text and the open shortcut text.
std::pair<std::string, std::string> read_hotkeys();

// Fixes the handler of the global-shortcut facility with the two parsed shortcuts (a text that does not
// parse gives none), before the application runs.
void install_global_shortcuts(platform::App& app, const std::pair<std::string, std::string>& hotkeys);

// What a shortcut does: on a press, the Quick Ask shortcut toggles Quick Ask, the open shortcut shows
// the main window; releases and other shortcuts do nothing.
void handle_global_shortcut(platform::App& app, const std::optional<platform::Shortcut>& quick_ask,
                            const std::optional<platform::Shortcut>& open, const platform::Shortcut& fired,
                            platform::KeyState state);

// Registers the Quick Ask shortcut and then the open shortcut; failures are warnings. On Wayland one
// line says that global shortcuts are not available there.
void register_shortcuts(platform::App& app);

}  // namespace quvo
