#include "chosen_server.h"

namespace quvo {
// Placeholder until the permission authority lands: there is nothing to widen yet.
std::expected<void, std::string> chosen_server_capability(const ServerChoice&, platform::App&) { return {}; }
}  // namespace quvo
