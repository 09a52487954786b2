#pragma once
// URLs as the WHATWG URL Standard parses and serialises them, the one URL parser of the program.
//
// A `Url` holds its normalised serialisation (`href`) and the offsets of its parts, so reading a
// part costs nothing and copying a URL copies one string. International domain names go through
// ICU's UTS #46 processing with the options the standard names, as WebKit does, so the host and its
// pages agree on every host.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::platform {

// The longest URL taken from outside, in bytes: the request-line size common web servers accept, and
// short enough that parsing stays quick (the time ICU spends on an international host grows with the
// square of the host's length).
inline constexpr std::size_t kUrlLengthLimit = 8192;

enum class HostType : uint8_t {
  None,    // no host at all (mailto:x, a non-special URL without "//")
  Empty,   // the empty host (file:///x, sc:///x)
  Domain,  // a special URL's domain, in ASCII after UTS #46
  Opaque,  // a non-special URL's host, percent-encoded as written
  Ipv4,
  Ipv6,
};

class Url {
 public:
  // Parses `input` against the optional `base`. The error text is short and lower-case, e.g.
  // "relative URL without a base" or "invalid domain character".
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
  static std::expected<Url, std::string> parse(std::string_view input, std::string_view base);
  // `parse` for a URL from outside the program (a page, the desktop, a file, a server): text longer
  // than `kUrlLengthLimit` bytes is refused ("too long") before any parsing, and so is a URL whose
  // serialisation, which is what callers go on to use, comes out longer.
  static std::expected<Url, std::string> parse_limited(std::string_view input);

  const std::string& href() const { return href_; }
  std::string_view scheme() const { return view(0, scheme_end_); }
  std::string_view protocol() const { return view(0, scheme_end_ + 1); }  // with the ":"
  std::string_view username() const { return view(user_start_, user_end_); }
  std::string_view password() const {
    return pass_end_ > user_end_ ? view(user_end_ + 1, pass_end_) : std::string_view();
  }
  std::string_view hostname() const { return view(host_start_, host_end_); }  // "[::1]" for IPv6
  std::string_view host() const { return view(host_start_, port_end()); }     // with ":port"
  std::string_view port() const {                                             // "" or digits
    return has_port() ? view(host_end_ + 1, port_end()) : std::string_view();
  }
  std::optional<uint16_t> port_number() const;
  std::string_view pathname() const { return view(path_start_, path_end()); }
  std::string_view search() const {  // "" when the query is absent or empty
    return query_start_ != kNone && query_end() - query_start_ > 1 ? view(query_start_, query_end())
                                                                   : std::string_view();
  }
  std::string_view hash() const {  // "" when the fragment is absent or empty
    return fragment_start_ != kNone && href_.size() - fragment_start_ > 1 ? view(fragment_start_, href_.size())
                                                                          : std::string_view();
  }
  std::optional<std::string_view> query() const;     // without the "?"
  std::optional<std::string_view> fragment() const;  // without the "#"

  HostType host_type() const { return host_type_; }
  bool has_host() const { return host_type_ != HostType::None; }
  bool has_port() const { return host_end_ < port_end() && href_[host_end_] == ':'; }
  bool has_credentials() const { return pass_end_ > user_start_; }
  bool has_opaque_path() const { return opaque_path_; }
  // The address, for hosts of type Ipv4 (host byte order) and Ipv6 (eight pieces).
  uint32_t ipv4() const { return ipv4_; }
  const std::array<uint16_t, 8>& ipv6() const { return ipv6_; }

  // The serialisation of the URL's origin: scheme "://" host [":" port] for http, https, ws, wss
  // and ftp, and the inner URL's origin for a blob URL that wraps an http or https URL (the rule of
  // later revisions of the standard, stricter than the pinned one's); "null" for opaque origins.
  std::string origin() const;

  // The same URL with its path replaced by `path`, which must already be a normalised path of this
  // kind of URL (e.g. "/team/app"); the query and fragment stay.
  std::expected<Url, std::string> with_pathname(std::string_view path) const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct UrlBuilder;
  static constexpr uint32_t kNone = UINT32_MAX;

  std::string_view view(uint32_t from, uint32_t to) const { return std::string_view(href_).substr(from, to - from); }
  uint32_t port_end() const { return path_start_ - (dot_slash_ ? 2 : 0); }
  uint32_t path_end() const {
    return query_start_ != kNone      ? query_start_
           : fragment_start_ != kNone ? fragment_start_
                                      : static_cast<uint32_t>(href_.size());
  }
  uint32_t query_end() const {
    return fragment_start_ != kNone ? fragment_start_ : static_cast<uint32_t>(href_.size());
  }

  std::string href_;
  uint32_t scheme_end_ = 0;  // the ":" after the scheme
  uint32_t user_start_ = 0, user_end_ = 0, pass_end_ = 0;
  uint32_t host_start_ = 0, host_end_ = 0;
  uint32_t path_start_ = 0;
  uint32_t query_start_ = kNone;     // the "?"
  uint32_t fragment_start_ = kNone;  // the "#"
  uint32_t ipv4_ = 0;
  std::array<uint16_t, 8> ipv6_{};
  HostType host_type_ = HostType::None;
  bool opaque_path_ = false;
  bool dot_slash_ = false;  // "/." stands before a path that begins with "//" on a URL without host
};

// Domain to ASCII: UTS #46 with CheckHyphens off, CheckBidi and CheckJoiners on, nontransitional
// processing, and STD3 rules and DNS length checks only when `be_strict`. Answers the lower-case
// ASCII form, or an error for a disallowed or malformed name.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace quvo::platform
