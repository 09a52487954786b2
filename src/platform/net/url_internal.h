#pragma once
// Pieces of the URL parser shared between its files: the percent-encode sets and the host parser.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace quvo::platform::url_detail {

// One bit per percent-encode set of the standard, for every byte value.
enum EncodeSet : uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

inline constexpr std::array<uint8_t, 256> kEncodeSets = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
                          c == ']' || c == '^' || c == '|';
    t[c] = (c0 ? kC0Control : 0) | (fragment ? kFragment : 0) | (query ? kQuery : 0) |
           (special_query ? kSpecialQuery : 0) | (path ? kPath : 0) | (userinfo ? kUserinfo : 0);
  }
  return t;
}();

inline bool in_set(unsigned char c, EncodeSet set) { return kEncodeSets[c] & set; }

// Appends `c`, percent-encoded when it is in `set`.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
  } else {
    const char buf[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(buf, 3);
  }
}

inline void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (in_set(static_cast<unsigned char>(s[i]), set)) {
      out.append(s.data() + run, i - run);
      append_encoded(out, static_cast<unsigned char>(s[i]), set);
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

struct ParsedHost {
  HostType type = HostType::None;
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};
};

// The host parser: appends the serialised host to `out` and answers its kind, or an error text.
const char* parse_host(std::string_view input, bool not_special, std::string& out, ParsedHost& host);

}  // namespace quvo::platform::url_detail
