#include "shell/autostart.h"

#include "platform/autostart.h"
#include "platform/desktop_entry.h"
#include "shell/deep_link_handler.h"

namespace quvo {

std::expected<void, std::string> enable_autostart(platform::App& app) {
  auto program = platform::current_program();
  if (!program) return std::unexpected(std::string("the program's own path cannot be read"));
  return platform::autostart_enable({kDesktopEntryId, app.config().product_name, *program, {"--minimized"}});
}

std::expected<void, std::string> disable_autostart(platform::App&) { return platform::autostart_disable(kDesktopEntryId); }

bool autostart_enabled(platform::App&) { return platform::autostart_enabled(kDesktopEntryId).value_or(false); }

}  // namespace quvo
