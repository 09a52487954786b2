#include "backend/chosen_server.h"

#include "platform/bridge/acl.h"

namespace quvo {

std::expected<void, std::string> chosen_server_capability(const ServerChoice& choice, platform::App& app) {
  auto authority = app.try_state<platform::Authority>();
  if (!authority) return std::unexpected(std::string("the permission authority is not installed"));
  // The origins come from the server's own discovery document: they are compared as literal
  // origins and never read as patterns, so no text there can widen the scope beyond them.
  platform::RuntimeCapability capability;
  capability.identifier = "chosen-server";
  capability.windows = {"main", "win-*"};
  capability.commands = {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
                         "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"};
  capability.origins = server_origins(choice);
  authority->add_capability(capability);
  return {};
}

}  // namespace quvo
