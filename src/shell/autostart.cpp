#include "shell/autostart.h"

#include "platform/desktop/autostart.h"
#include "platform/update/updater.h"
#include "shell/deep_link_handler.h"

namespace quvo {

std::expected<void, std::string> enable_autostart(platform::App& app) {
  // Inside an AppImage the executable lies in a mount that goes away with the program: the entry names
  // the AppImage itself, as a restart after an update does.
  const auto program = platform::updater::launched_program();
  if (program.empty()) return std::unexpected(std::string("the program's own path cannot be read"));
  return platform::autostart_enable({kDesktopEntryId, app.config().product_name, program, {"--minimized"}});
}

std::expected<void, std::string> disable_autostart(platform::App&) {
  return platform::autostart_disable(kDesktopEntryId);
}

bool autostart_enabled(platform::App&) { return platform::autostart_enabled(kDesktopEntryId).value_or(false); }

}  // namespace quvo
