/*
 * Accepts text only as a web address with a host and an http, https, ws or wss scheme. The plain
 * schemes are allowed only for loopback hosts or, when local_network is set, private addresses.
 */
#include "address.h"

#include "backend/address_rules.h"

namespace quvo::node {

std::expected<platform::Url, AddressFault> service_address(std::string_view text, bool local_network) {
  auto url = platform::Url::parse_limited(text);
  if (!url || !url->has_host() || url->hostname().empty()) return std::unexpected(AddressFault::NotWeb);
  const std::string_view scheme = url->scheme();
  const bool secure = scheme == "https" || scheme == "wss";
  if (!secure && scheme != "http" && scheme != "ws") return std::unexpected(AddressFault::NotWeb);
  if (!secure && !url_is_loopback(*url) && !(local_network && is_private_addr(*url)))
    return std::unexpected(AddressFault::Plain);
  return std::move(*url);
}

}  // namespace quvo::node
