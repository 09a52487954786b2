/*
 * Parses shortcut texts into a modifier mask and an X keysym name, turns them into GTK accelerator
 * texts, and grabs them through keybinder on X11. The first registration that finds an X11 display
 * initialises keybinder and installs an X event filter that tracks focus changes. Each grab's
 * callback data is a Binding kept for the rest of the process. While a binding's callback runs,
 * in_shortcut is set, so lost_focus_to_shortcut can compare a window with the toplevel that the
 * grab's focus change took the focus from.
 */
#include "platform/desktop/global_shortcuts.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <memory>
#include <vector>

#include "platform/base/text.h"

namespace quvo::platform {
namespace {

// A lowercase name as parse_shortcut accepts it and the X keysym name it stands for;
// kModifierNames reuses the second field for the modifier's name.
struct Name {
  std::string_view name, keysym;
};

// The toplevel that the latest focus change took the focus from for a keyboard grab; none after any
// other focus change.
GdkWindow* grab_took_focus_from = nullptr;
// Set only while a binding's on_key runs, so lost_focus_to_shortcut answers false at any other
// time.
bool in_shortcut = false;
// The XInput extension's major opcode, or -1 when the display lacks it; -1 matches no generic
// event, so only core focus events are then seen.
int xi_opcode = -1;

// Any focus change clears the record first. It is set again only when a window loses the focus
// because of a grab, and then to that window's toplevel; it stays null when GDK knows no window
// for the X id.
void note_focus_change(Window xid, bool out, int mode) {
  grab_took_focus_from = nullptr;
  if (!out || mode != NotifyGrab) return;
  if (GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid))
    grab_took_focus_from = gdk_window_get_toplevel(w);
}

// Sees every X event before GDK turns it into its own; GDK has already fetched XInput 2 event data.
GdkFilterReturn watch_focus(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(native);
  if (e->type == FocusIn || e->type == FocusOut) {
    note_focus_change(e->xfocus.window, e->type == FocusOut, e->xfocus.mode);
  } else if (e->type == GenericEvent && e->xcookie.extension == xi_opcode && e->xcookie.data &&
             (e->xcookie.evtype == XI_FocusIn || e->xcookie.evtype == XI_FocusOut)) {
    // XI_FocusIn and XI_FocusOut events share this layout, so one cast reads both.
    const auto* focus = static_cast<const XIFocusOutEvent*>(e->xcookie.data);
    note_focus_change(focus->event, e->xcookie.evtype == XI_FocusOut, focus->mode);
  }
  // Always continues, so GDK still handles every event this filter looked at.
  return GDK_FILTER_CONTINUE;
}

void watch_focus_changes() {
  GdkDisplay* display = gdk_display_get_default();
  int event = 0, error = 0;
  // A missing extension leaves -1, so the XInput branch of watch_focus never matches.
  if (!XQueryExtension(gdk_x11_display_get_xdisplay(GDK_X11_DISPLAY(display)), "XInputExtension", &xi_opcode, &event,
                       &error))
    xi_opcode = -1;
  // A null window installs the filter for the events of all windows.
  gdk_window_add_filter(nullptr, watch_focus, nullptr);
}

// Several spellings share one target: CmdOrCtrl and its variants become Control, while Cmd and
// Command become Super.
constexpr Name kModifierNames[] = {
    {"shift", "Shift"},
    {"control", "Control"},
    {"ctrl", "Control"},
    {"alt", "Alt"},
    {"option", "Alt"},
    {"super", "Super"},
    {"meta", "Super"},
    {"cmd", "Super"},
    {"command", "Super"},
    {"cmdorctrl", "Control"},
    {"commandorcontrol", "Control"},
    {"cmdorcontrol", "Control"},
    {"commandorctrl", "Control"},
};

constexpr Name kKeyNames[] = {
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"equal", "equal"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backslash", "backslash"},
    {"semicolon", "semicolon"},
    {"quote", "apostrophe"},
    {"backquote", "grave"},
    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"},
};

// Maps the matched entry's keysym text to a bit; any target other than Shift, Control and Alt
// falls through to Super.
std::optional<uint8_t> modifier_bit(std::string_view lower) {
  for (const auto& m : kModifierNames) {
    if (m.name != lower) continue;
    if (m.keysym == "Shift") return Shortcut::Shift;
    if (m.keysym == "Control") return Shortcut::Control;
    if (m.keysym == "Alt") return Shortcut::Alt;
    return Shortcut::Super;
  }
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view lower) {
  // A single letter or digit is its own keysym name, e.g. "k".
  if (lower.size() == 1 && ((lower[0] >= 'a' && lower[0] <= 'z') || (lower[0] >= '0' && lower[0] <= '9')))
    return std::string(lower);
  // Function keys: "f12" reads 1, then 12, and gives "F12". A leading zero ("f05"), "f0", "f25" or
  // a non-digit gives no key, and such a text is not looked up in the table.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24 && lower[1] != '0') return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& k : kKeyNames)
    if (k.name == lower) return std::string(k.keysym);
  return std::nullopt;
}

// The callback data for one keybinder grab; the bindings vector keeps it alive for as long as the
// grab lasts.
struct Binding {
  Shortcut shortcut;
  std::function<void(const Shortcut&, KeyState)> on_key;
};

}  // namespace

std::optional<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut out;
  std::optional<std::string> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // The text from start to the next "+", or to the end; e.g. "Control+Alt+Space" gives
    // "control", "alt", "space".
    const std::string part = ascii_lower(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // An empty part, as in "Ctrl++" or a trailing "+", rejects the whole text.
    if (part.empty()) return std::nullopt;
    // Modifier names are checked before key names; repeating a modifier only sets its bit again.
    if (auto bit = modifier_bit(part)) {
      if (key) return std::nullopt;  // modifiers come before the key
      out.modifiers |= *bit;
    } else if (auto name = key_name(part); name && !key) {
      key = std::move(name);
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers alone are no shortcut, so "Ctrl+Shift" gives none; "Control+Alt+Space" ends with
  // modifiers 2|4 = 6 and key "space".
  if (!key) return std::nullopt;
  out.key = std::move(*key);
  return out;
}

// Modifiers come out in a fixed order, whatever order the text gave: "Alt+Ctrl+Space" and
// "Ctrl+Alt+Space" both give "<Control><Alt>space".
std::string accelerator_text(const Shortcut& s) {
  std::string out;
  if (s.modifiers & Shortcut::Shift) out += "<Shift>";
  if (s.modifiers & Shortcut::Control) out += "<Control>";
  if (s.modifiers & Shortcut::Alt) out += "<Alt>";
  if (s.modifiers & Shortcut::Super) out += "<Super>";
  return out + s.key;
}

bool global_shortcuts_available() {
  GdkDisplay* display = gdk_display_get_default();
  // Decides by the default display's GObject type name; with no display the answer is no.
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

std::expected<void, std::string> register_global_shortcut(const Shortcut& shortcut,
                                                          std::function<void(const Shortcut&, KeyState)> on_key) {
  if (!global_shortcuts_available()) return std::unexpected(std::string("global shortcuts need an X11 session"));
  // Runs once, on the first call that finds X11; a call that fails the check above initialises
  // nothing.
  static const bool initialised = (keybinder_init(), watch_focus_changes(), true);
  (void)initialised;
  // Grabs last as long as the process; so do their bindings.
  static auto* bindings = new std::vector<std::unique_ptr<Binding>>;
  // Each Binding sits behind its own unique_ptr, so the pointer handed to keybinder stays valid
  // when the vector grows.
  bindings->push_back(std::make_unique<Binding>(Binding{shortcut, std::move(on_key)}));
  const std::string accelerator = accelerator_text(shortcut);
  // keybinder reports presses only.
  const bool bound = keybinder_bind(
      accelerator.c_str(),
      [](const char*, gpointer data) {
        const auto* b = static_cast<const Binding*>(data);
        // in_shortcut brackets the callback so that lost_focus_to_shortcut can answer from within
        // it; every call reports Pressed.
        in_shortcut = true;
        b->on_key(b->shortcut, KeyState::Pressed);
        in_shortcut = false;
      },
      bindings->back().get());
  // A refused grab drops its binding again, so nothing is left referring to it.
  if (!bound) {
    bindings->pop_back();
    return std::unexpected("the key combination " + accelerator + " is taken or cannot be grabbed");
  }
  return {};
}

// False outside a shortcut callback, for a null window, or when the latest focus change was not a
// grab. Otherwise it compares the window's GdkWindow, which is null for an unrealised window, with
// the recorded toplevel.
bool lost_focus_to_shortcut(GtkWindow* window) {
  if (!in_shortcut || !window || !grab_took_focus_from) return false;
  return gtk_widget_get_window(GTK_WIDGET(window)) == grab_took_focus_from;
}

}  // namespace quvo::platform
