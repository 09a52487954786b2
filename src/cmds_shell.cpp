// The desktop shell: window commands, notifications, the tray's next item, start at login, Quick Ask.
#include "cmds_bodies.h"

namespace quvo::cmd {

// Until the subsystem lands these answer that the feature is not in this version yet.
Outcome open_chat_window(Invocation& inv) { return not_available(inv); }
Outcome window_set_chat(Invocation& inv) { return not_available(inv); }
Outcome window_set_sidebar(Invocation& inv) { return not_available(inv); }
Outcome chat_windows(Invocation& inv) { return not_available(inv); }
Outcome windows_reopen(Invocation& inv) { return not_available(inv); }
Outcome notify(Invocation& inv) { return not_available(inv); }
Outcome set_tray_next(Invocation& inv) { return not_available(inv); }
Outcome autostart_get(Invocation& inv) { return not_available(inv); }
Outcome autostart_set(Invocation& inv) { return not_available(inv); }
Outcome quickask_hide(Invocation& inv) { return not_available(inv); }

std::expected<void, std::string> submit_quick_ask(platform::App*, std::string) {
  return std::unexpected(std::string(kNotAvailableText));
}

}  // namespace quvo::cmd
