#pragma once
// Global keyboard shortcuts, active whatever application has the focus: keybinder-3.0 on X11. Wayland
// offers programs no such grab, so there they are not available.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace quvo::platform {

// A parsed shortcut: modifiers and one key, compared by value.
struct Shortcut {
  enum Modifier : uint8_t { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  uint8_t modifiers = 0;
  std::string key;  // the key's X keysym name, e.g. "space", "a", "F5"
  bool operator==(const Shortcut&) const = default;
};

// Modifier names and one key name joined by "+", e.g. "Control+Alt+Space", "CmdOrCtrl+Shift+K";
// names are case-insensitive. Modifiers: Shift, Control/Ctrl, Alt/Option, Super/Meta/Cmd/Command,
// and CmdOrCtrl/CommandOrControl (Control here). Keys: letters, digits, F1-F24, Space, Enter, Tab,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, the arrows and common punctuation.
std::optional<Shortcut> parse_shortcut(std::string_view text);

// The shortcut as a GTK accelerator text, e.g. "<Control><Alt>space".
std::string accelerator_text(const Shortcut& shortcut);

enum class KeyState { Pressed, Released };

// Whether this session lets a program grab keys (an X11 display).
bool global_shortcuts_available();

// Grabs the shortcut; `on_key` runs on the main thread with the shortcut and the key state. Main thread.
std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut,
                                                          std::function<void(const Shortcut&, KeyState)> on_key);

// True while a shortcut's `on_key` runs, when `window` had the focus as the keys went down: the key
// grab that delivers a shortcut takes the focus from the focused window just before the press
// arrives, so a window that reacts to losing the focus has already done so by then. Main thread.
bool lost_focus_to_shortcut(GtkWindow* window);

}  // namespace quvo::platform
