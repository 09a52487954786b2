// The host half of the URL parser: IPv4, IPv6, opaque hosts and domains with UTS #46.
#include <unicode/uidna.h>

#include <cstring>
#include <mutex>

#include "platform/base/text.h"
#include "platform/base/utf8.h"
#include "platform/net/url_internal.h"

namespace quvo::platform {

namespace {

// Error texts the parsers below answer; in their place a null pointer means success, which lets
// callers write `if (const char* e = ...) return e;`.
constexpr const char* kInvalidIpv4 = "invalid IPv4 address";
constexpr const char* kInvalidIpv6 = "invalid IPv6 address";
constexpr const char* kInvalidDomainChar = "invalid domain character";
constexpr const char* kInvalidIdn = "invalid international domain name";

bool is_hex(char c) { return hex_digit_value(c) >= 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that make any host invalid. For a non-special URL's opaque host, these are the only bytes
// checked.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// A domain also refuses every C0 control, '%' and DEL. The checks run on the ASCII form after UTS
// #46, because mapping can produce such bytes.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The IPv4 number parser. Values past 2^32 saturate, which keeps every comparison the parser makes.
bool parse_ipv4_number(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  int radix = 10;
  // "0x" or "0X" selects hex, with `| 0x20` folding the case. "0x" alone leaves nothing, so the
  // loop never runs and the part reads as 0. A lone "0" stays decimal, and "010" is octal 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  value = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return false;
      d = hex_digit_value(c);
    } else {
      if (!is_digit(c)) return false;
      d = c - '0';
      // '8' and '9' fail in an octal part, so "09" is refused.
      if (d >= radix) return false;
    }
    value = value * radix + d;
    // The cap of 2^40 sits above every bound the callers test (255, or at most 2^32). Even 2^40 *
    // 16 + 15 fits in 64 bits, so the multiply never overflows.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return true;
}

// Decides whether a special host must be read as IPv4. One trailing dot is ignored. "example.com"
// ends in "com", which fails as a number, so the answer is false. "a.0x1" answers true.
bool ends_in_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // "." alone splits into two empty items
  }
  const size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  // An all-digit last label counts even when it is no valid number, e.g. "a.09". `parse_ipv4` then
  // refuses the whole host rather than taking it as a domain.
  if (all_digits) return true;
  uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

const char* parse_ipv4(std::string_view s, uint32_t& out) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  uint64_t numbers[4];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fifth dot-separated part fails before it is parsed, so `numbers` never overflows.
    if (count == 4) return kInvalidIpv4;
    if (!parse_ipv4_number(part, numbers[count])) return kInvalidIpv4;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return kInvalidIpv4;
  // The last part fills the bytes the others leave, which is 5 - count of them. For "1.2.3" (count
  // 3), the last must be below 2^16, giving (1 << 24) + (2 << 16) + 3. A single part may be up to
  // 2^32 - 1.
  if (numbers[count - 1] >= (uint64_t{1} << (8 * (5 - count)))) return kInvalidIpv4;
  uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  out = static_cast<uint32_t>(ipv4);
  return nullptr;
}

const char* parse_ipv6(std::string_view s, std::array<uint16_t, 8>& address) {
  address = {};
  size_t piece = 0, p = 0;
  // `compress` is the piece index where "::" stands, or -1 when there is none.
  int compress = -1;
  // Past the end, `at` answers '\0', so the two-character lookahead needs no bounds check.
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  const auto eof = [&] { return p >= s.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return kInvalidIpv6;
    p += 2;
    // A leading ':' must be "::". That pair reserves piece 0 and marks piece 1 as the compression
    // point.
    compress = static_cast<int>(++piece);
  }
  while (!eof()) {
    if (piece == 8) return kInvalidIpv6;
    if (s[p] == ':') {
      // A second "::" fails.
      if (compress >= 0) return kInvalidIpv6;
      ++p;
      compress = static_cast<int>(++piece);
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four hex digits are read. A fifth digit is left unread and then fails in the final
    // else branch.
    while (length < 4 && !eof() && is_hex(s[p])) {
      value = value * 16 + hex_digit_value(s[p]);
      ++p;
      ++length;
    }
    if (!eof() && s[p] == '.') {
      if (length == 0) return kInvalidIpv6;
      p -= length;
      if (piece > 6) return kInvalidIpv6;
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (s[p] == '.' && numbers_seen < 4) ++p;
          else return kInvalidIpv6;
        }
        if (eof() || !is_digit(s[p])) return kInvalidIpv6;
        while (!eof() && is_digit(s[p])) {
          const int number = s[p] - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return kInvalidIpv6;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return kInvalidIpv6;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return kInvalidIpv6;
      break;
    } else if (!eof() && s[p] == ':') {
      ++p;
      // A single ':' at the end fails, e.g. "1:2:".
      if (eof()) return kInvalidIpv6;
    } else if (!eof()) {
      return kInvalidIpv6;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  // The pieces written after "::" move to the end. For "1::2", compress is 2 and piece is 3, so
  // one swap moves address[2] into address[7], giving 1:0:0:0:0:0:0:2.
  if (compress >= 0) {
    int swaps = static_cast<int>(piece) - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return kInvalidIpv6;
  }
  return nullptr;
}

void serialize_ipv4(uint32_t a, std::string& out) {
  char buf[16];
  int n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned v = (a >> shift) & 255;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    if (shift) buf[n++] = '.';
  }
  out.append(buf, n);
}

void serialize_ipv6(const std::array<uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At piece 0 both colons are written. Elsewhere the ':' after the previous piece already
      // stands, so one more is enough. A run that ends at piece 7 jumps `i` to 7 and ends without
      // a trailing ':'.
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    const uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 15;
      // Leading zeros of a piece are dropped, but at least one digit is always written.
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// Both ICU handles are opened once and in a thread-safe way, then kept for the program's life. A
// failed open leaves a handle null, which `domain_to_ascii` reports as an invalid name. Only the
// strict handle adds STD3 rules.
const UIDNA* uts46(bool strict) {
  static const UIDNA* lenient = nullptr;
  static const UIDNA* strict_idna = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    const uint32_t options =
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    UErrorCode e = U_ZERO_ERROR;
    lenient = uidna_openUTS46(options, &e);
    e = U_ZERO_ERROR;
    strict_idna = uidna_openUTS46(options | UIDNA_USE_STD3_RULES, &e);
  });
  return strict ? strict_idna : lenient;
}

// ASCII without percent signs and without a Punycode label: UTS #46 maps such a name to its
// lower-case form under the options the URL standard uses.
bool is_plain_ascii_domain(std::string_view domain) {
  for (size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    if (c >= 0x80 || c == '%') return false;
    // A label beginning "xn--" in any case is Punycode, which must go through ICU to be checked.
    if ((i == 0 || domain[i - 1] == '.') && i + 4 <= domain.size() && (domain[i] | 0x20) == 'x' &&
        (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')
      return false;
  }
  return !domain.empty();
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool be_strict) {
  // An ASCII name without a Punycode label maps to its lower-case form under these options; the
  // shortcut keeps ICU off the common path.
  if (!be_strict && is_plain_ascii_domain(domain)) {
    // This shortcut checks no forbidden bytes; `parse_host` checks them on the result.
    std::string out(domain);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  const UIDNA* idna = uts46(be_strict);
  if (!idna) return std::unexpected(kInvalidIdn);
  // Errors that CheckHyphens=false and VerifyDnsLength=false do not count.
  uint32_t allowed = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (!be_strict) allowed |= UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // The first buffer is a guess. On overflow, ICU answers the length it needs, and the second
  // attempt uses a buffer of that size plus one.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode e = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &e);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    // Any error flag outside `allowed` refuses the name, even when ICU reports success.
    if (U_FAILURE(e) || (info.errors & ~allowed) != 0) return std::unexpected(kInvalidIdn);
    out.resize(static_cast<size_t>(n));
    // A name that maps to nothing, such as one made only of ignored characters, is refused.
    if (out.empty()) return std::unexpected(kInvalidIdn);
    return out;
  }
  return std::unexpected(kInvalidIdn);
}

namespace url_detail {

const char* parse_host(std::string_view input, bool not_special, std::string& out, ParsedHost& host) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing "]" fails before any IPv6 parsing.
    if (input.size() < 2 || input.back() != ']') return kInvalidIpv6;
    if (const char* e = parse_ipv6(input.substr(1, input.size() - 2), host.ipv6)) return e;
    host.type = HostType::Ipv6;
    serialize_ipv6(host.ipv6, out);
    return nullptr;
  }
  if (not_special) {
    for (char c : input)
      if (is_forbidden_host(static_cast<unsigned char>(c))) return "invalid host character";
    host.type = input.empty() ? HostType::Empty : HostType::Opaque;
    // An empty host gets type Empty, and only the C0-control set is percent-encoded here.
    append_encoded(out, input, kC0Control);
    return nullptr;
  }
  if (is_plain_ascii_domain(input)) {
    // The common case, lower-cased in place without a copy.
    const size_t start = out.size();
    for (char c : input) {
      if (is_forbidden_domain(static_cast<unsigned char>(c))) {
        // On failure, `out` is trimmed back to its length before the host, so the caller's partial
        // serialisation is left as it was.
        out.resize(start);
        return kInvalidDomainChar;
      }
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    const std::string_view ascii(out.data() + start, out.size() - start);
    if (!ends_in_number(ascii)) {
      host.type = HostType::Domain;
      return nullptr;
    }
    const char* e = parse_ipv4(ascii, host.ipv4);
    // The lower-cased text is dropped. On success the dotted form is written in its place.
    out.resize(start);
    if (e) return e;
    host.type = HostType::Ipv4;
    serialize_ipv4(host.ipv4, out);
    return nullptr;
  }
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    // Bytes decoded from percent escapes may not be valid UTF-8, so they pass through `utf8_lossy`
    // before ICU sees them.
    if (!utf8_valid(decoded)) decoded = utf8_lossy(decoded);
    domain = decoded;
  }
  auto ascii = domain_to_ascii(domain, false);
  if (!ascii) return kInvalidIdn;
  for (char c : *ascii)
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return kInvalidDomainChar;
  // A name that ends in a number after mapping, e.g. full-width digits, is still parsed as IPv4.
  if (ends_in_number(*ascii)) {
    if (const char* e = parse_ipv4(*ascii, host.ipv4)) return e;
    host.type = HostType::Ipv4;
    serialize_ipv4(host.ipv4, out);
    return nullptr;
  }
  host.type = HostType::Domain;
  out += *ascii;
  return nullptr;
}

}  // namespace url_detail

}  // namespace quvo::platform
