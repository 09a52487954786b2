#pragma once
// The HTTP fetch commands of the pages ("plugin:http|fetch", "fetch_send", "fetch_read_body",
// "fetch_cancel", "fetch_cancel_body") on libcurl. Each request URL must match the scopes of the
// grants that let the window call the command; otherwise it fails with
// "url not allowed on the configured scope: <url>" and nothing is sent.
#include <string_view>

#include "platform/ipc.h"

namespace quvo::platform {

// Answers one fetch command; false for a name that is not one of them.
bool handle_http_command(std::string_view name, IpcCall& call);

}  // namespace quvo::platform
