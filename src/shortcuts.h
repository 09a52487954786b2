#pragma once
// Global shortcuts, deep links and start at login.
#include <string>
#include <utility>

namespace quvo {

// The Quick Ask shortcut text (QUVO_QUICK_ASK_HOTKEY when it parses, else "Control+Alt+Space") and
// the open shortcut text ("Control+Alt+Shift+Space").
std::pair<std::string, std::string> read_hotkeys();

}  // namespace quvo
