#include "backend/address_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quvo {

using platform::HostType;
using platform::Url;

namespace {

// The IPv4 address an IPv6 address carries in its last 32 bits, in the mapped (::ffff:a.b.c.d) or
// the compatible (::a.b.c.d) form; connections to either reach that IPv4 address.
std::optional<uint32_t> carried_ipv4(const std::array<uint16_t, 8>& a) {
  if (!std::all_of(a.begin(), a.begin() + 5, [](uint16_t p) { return p == 0; })) return std::nullopt;
  if (a[5] != 0 && a[5] != 0xFFFF) return std::nullopt;
  return (uint32_t(a[6]) << 16) | a[7];
}

// This computer: 127.0.0.0/8, and 0.0.0.0/8, which the system connects to this computer as well.
bool ipv4_is_loopback(uint32_t a) { return (a >> 24) == 127 || (a >> 24) == 0; }

// The local network: 10/8, 172.16/12, 192.168/16, the link-local 169.254/16 and the carrier-grade
// shared 100.64/10.
bool ipv4_is_private(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168) ||
         (a >> 16) == ((169u << 8) | 254) || (a >> 22) == ((100u << 2) | 1);
}

}  // namespace

bool url_is_loopback(const Url& url) {
  switch (url.host_type()) {
    case HostType::Domain: {
      // A trailing dot names the same host ("localhost." is "localhost").
      std::string_view h = url.hostname();
      while (h.ends_with('.')) h.remove_suffix(1);
      return h == "localhost" || h.ends_with(".localhost");
    }
    case HostType::Ipv4: return ipv4_is_loopback(url.ipv4());
    case HostType::Ipv6: {
      // ::1, the unspecified :: (which reaches this computer too), and a carried loopback IPv4.
      const auto& a = url.ipv6();
      if (std::all_of(a.begin(), a.end() - 1, [](uint16_t p) { return p == 0; }) && a[7] <= 1) return true;
      const auto v4 = carried_ipv4(a);
      return v4 && ipv4_is_loopback(*v4);
    }
    default: return false;
  }
}

bool is_private_addr(const Url& url) {
  if (url.host_type() == HostType::Ipv4) return ipv4_is_private(url.ipv4());
  if (url.host_type() == HostType::Ipv6) {
    const uint16_t first = url.ipv6()[0];
    if ((first & 0xFFC0) == 0xFE80 || (first & 0xFE00) == 0xFC00) return true;
    const auto v4 = carried_ipv4(url.ipv6());
    return v4 && ipv4_is_private(*v4);
  }
  return false;
}

}  // namespace quvo
