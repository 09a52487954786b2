#pragma once
// The service addresses the node sends to: https (or wss) to any host, plain http (or ws) only to
// this computer or, where the user chose such a server, to the local network: the rules the app
// applies to a chosen server, from the same source.
#include <expected>
#include <string_view>

#include "platform/net/url.h"

namespace quvo::node {

enum class AddressFault {
  NotWeb,  // not an http, https, ws or wss URL with a host
  Plain,   // plain http or ws to a host beyond what is allowed
};

// The address parsed, when the node may send there; `local_network` allows plain addresses on the
// local network as well as on this computer.
std::expected<platform::Url, AddressFault> service_address(std::string_view text, bool local_network);

}  // namespace quvo::node
