// The desktop shell: window commands, notifications, the tray's next item, start at login, Quick Ask.
#include "core/command_bodies.h"
#include "shell/autostart.h"
#include "shell/notifications.h"
#include "shell/quickask.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace quvo::cmd {

// Passes the optional chatId and helper through. Any error text goes straight back to the caller,
// and on success the reply is the opened value as JSON.
Outcome open_chat_window(Invocation& inv) {
  auto opened = quvo::open_chat_window(*inv.app, *inv.window, inv.opt_text("chatId"), inv.opt_text("helper"));
  if (!opened) return std::unexpected(opened.error());
  return Reply{Json(*opened)};
}

Outcome window_set_chat(Invocation& inv) {
  // Calls for the invoking window, with the optional chatId, helper and title.
  auto other = quvo::window_set_chat(*inv.app, *inv.window, inv.opt_text("chatId"), inv.opt_text("helper"),
                                     inv.opt_text("title"));
  // A JSON null in the reply means window_set_chat returned none.
  return Reply{other ? Json(*other) : Json(nullptr)};
}

Outcome window_set_sidebar(Invocation& inv) {
  // flag("open") is required here, unlike the optional flag of windows_reopen.
  quvo::window_set_sidebar(*inv.app, *inv.window, inv.flag("open"));
  return Reply{};
}

Outcome chat_windows(Invocation&) { return Reply{quvo::chat_windows()}; }

// An absent "on" is passed on as none, and the reply is whatever windows_reopen returns, as JSON.
Outcome windows_reopen(Invocation& inv) { return Reply{Json(quvo::windows_reopen(*inv.app, inv.opt_flag("on")))}; }

Outcome notify(Invocation& inv) {
  // "title" is required; body, chatId and path are optional. A notification dropped by the filters
  // still replies success.
  auto shown =
      quvo::notify(*inv.app, inv.text("title"), inv.opt_text("body"), inv.opt_text("chatId"), inv.opt_text("path"));
  if (!shown) return std::unexpected(shown.error());
  return Reply{};
}

Outcome set_tray_next(Invocation& inv) {
  quvo::set_tray_next(*inv.app, inv.opt_text("title"), inv.opt_text("url"));
  return Reply{};
}

Outcome autostart_get(Invocation& inv) { return Reply{Json(quvo::autostart_enabled(*inv.app))}; }

Outcome autostart_set(Invocation& inv) {
  // The "enabled" flag chooses between the two calls, and the error of whichever one ran becomes
  // the command's error.
  auto done = inv.flag("enabled") ? enable_autostart(*inv.app) : disable_autostart(*inv.app);
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

Outcome quickask_hide(Invocation& inv) {
  quvo::quickask_hide(*inv.app);
  return Reply{};
}

// A plain forward into the shell's own submit_quick_ask; it takes no Invocation.
void submit_quick_ask(platform::App& app, const std::string& text) { quvo::submit_quick_ask(app, text); }

}  // namespace quvo::cmd
