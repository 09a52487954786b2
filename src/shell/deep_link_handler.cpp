#include "shell/deep_link_handler.h"

#include "platform/log.h"
#include "shell/windows.h"

namespace quvo {

void handle_deep_link(platform::App& app, const std::string& link) {
  const bool known = link.size() <= 8192 && (link.starts_with("morlu:") || link.starts_with("quvo:"));
  if (!known) {
    platform::log_warn("quvo_desktop_lib", "ignored an unknown deep link");
    return;
  }
  show_main_window(app);
  emit_to_main(app, "deep-link", link);
}

// Placeholder until notifications land.
void register_notification_actions(platform::App&) {}

}  // namespace quvo
