#include "platform/http_fetch.h"

namespace quvo::platform {

bool handle_http_command(std::string_view, IpcCall&) { return false; }

}  // namespace quvo::platform
