#include "core/command_channel.h"

#include "context/generated.h"
#include "core/commands.h"
#include "platform/base/log.h"
#include "platform/bridge/acl.h"
#include "platform/bridge/ipc.h"

namespace quvo {

void install_command_channel(platform::App& app, const Context&) {
  auto table = Json::parse(generated::acl_table_json(), nullptr, false);
  auto authority = platform::Authority::from_json(table);
  if (!authority) {
    // The table is written by the build; a table that does not read refuses every call.
    platform::log_error("quvo_desktop_lib", authority.error());
    authority = std::make_unique<platform::Authority>();
  }
  platform::install_ipc(app, std::shared_ptr<platform::Authority>(std::move(*authority)), dispatch_command);
}

}  // namespace quvo
