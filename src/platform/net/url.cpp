// The basic URL parser of the WHATWG URL Standard (without state override, which only the
// standard's setters use) and the serialiser.
//
// Parsing fills a per-thread scratch record whose buffers keep their capacity between calls, then
// writes the href once; a parse therefore costs about one allocation.
#include "platform/net/url.h"

#include <charconv>

#include "platform/base/utf8.h"
#include "platform/net/url_internal.h"

namespace quvo::platform {

using namespace url_detail;

namespace {

enum class Scheme : uint8_t { Other, Http, Https, Ws, Wss, Ftp, File };

// Compares exactly, so it relies on the scheme already being lowercase, as the Scheme state writes
// it. Switching on the length first leaves at most two literal comparisons per call, e.g. a
// four-byte scheme is checked against "http" and "file" only.
Scheme scheme_kind(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "ws" ? Scheme::Ws : Scheme::Other;
    case 3: return s == "wss" ? Scheme::Wss : s == "ftp" ? Scheme::Ftp : Scheme::Other;
    case 4: return s == "http" ? Scheme::Http : s == "file" ? Scheme::File : Scheme::Other;
    case 5: return s == "https" ? Scheme::Https : Scheme::Other;
    default: return Scheme::Other;
  }
}

int default_port(Scheme s) {
  switch (s) {
    case Scheme::Http:
    case Scheme::Ws: return 80;
    case Scheme::Https:
    case Scheme::Wss: return 443;
    case Scheme::Ftp: return 21;
    default: return -1;
  }
}

// OR-ing 0x20 folds upper-case ASCII letters onto lower case; other bytes such as '@' (0x40 to
// 0x60) or '[' (0x5B to 0x7B) stay outside 'a'..'z'.
bool is_alpha(int c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII only: bytes outside 'A'..'Z', including those above 0x7F, pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// "C|" is a drive letter but not a normalised one; only "C:" is both.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalized_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Only `a` is lowered, so `b` must be written in lower case; ieq("%2E", "%2e") is true, ieq("%2e",
// "%2E") is false.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
// The length picks the spelling: ".." has two bytes, ".%2e" and "%2e." four, "%2e%2e" six, each
// percent form in either case.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return ieq(s, ".%2e") || ieq(s, "%2e.");
    case 6: return ieq(s, "%2e%2e");
    default: return false;
  }
}

// A URL record while it is being parsed. A list path is held serialised ("/a/b"; "" for the empty
// list), which makes shortening a truncation.
struct Record {
  std::string scheme;
  Scheme kind = Scheme::Other;
  std::string username, password;
  std::string host;
  ParsedHost host_info;
  // -1 when the URL has no port or when it equals the scheme's default.
  int port = -1;
  // An opaque path is kept as raw encoded text in `path`, never split into segments or shortened.
  bool opaque_path = false;
  std::string path;
  // The flags are separate from the strings so that an empty query ("a?") differs from none ("a").
  bool has_query = false, has_fragment = false;
  std::string query, fragment;

  // Clears without freeing, so the per-thread record keeps its buffers' capacity for the next
  // parse.
  void reset() {
    scheme.clear();
    kind = Scheme::Other;
    username.clear();
    password.clear();
    host.clear();
    host_info = {};
    port = -1;
    opaque_path = false;
    path.clear();
    has_query = has_fragment = false;
    query.clear();
    fragment.clear();
  }
  bool special() const { return kind != Scheme::Other; }
  // The search starts at index 1 to skip the leading slash: "/a" has one segment, "/a/b" two, ""
  // none.
  bool path_has_one_segment() const { return !path.empty() && path.find('/', 1) == std::string::npos; }
  // Truncating at the last slash drops the last segment: "/a/b" becomes "/a", "/a" becomes "", and
  // "" stays "". A file path made of just "/C:" is kept whole.
  void shorten_path() {
    if (kind == Scheme::File && path_has_one_segment() && is_normalized_drive_letter(std::string_view(path).substr(1)))
      return;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }
  // An empty segment leaves a trailing slash: "/a" plus "" gives "/a/".
  void push_segment(std::string_view segment) {
    path.push_back('/');
    path.append(segment);
  }
  void copy_host(const Url& base) {
    host.assign(base.hostname());
    host_info.type = base.host_type();
    host_info.ipv4 = base.ipv4();
    host_info.ipv6 = base.ipv6();
  }
  void copy_authority(const Url& base) {
    username.assign(base.username());
    password.assign(base.password());
    copy_host(base);
    // The base already dropped a default port, so a base without one gives -1 here too.
    port = base.port_number() ? *base.port_number() : -1;
  }
};

}  // namespace

// Lays the record out as one string in serialisation order and notes each boundary as a 32-bit
// offset, from which the Url's accessors slice views of href_.
struct UrlBuilder {
  // Writes the href of `r` into `url` with the offsets of its parts.
  static void build(const Record& r, Url& url) {
    std::string& h = url.href_;
    h.clear();
    // The 16 spare bytes cover the separators: "//", ':', '@', ':' plus up to five port digits,
    // '?' and '#' come to 13, or "/." without a host.
    h.reserve(r.scheme.size() + r.username.size() + r.password.size() + r.host.size() + r.path.size() + r.query.size() +
              r.fragment.size() + 16);
    h += r.scheme;
    // The offset excludes the ':' written next.
    url.scheme_end_ = static_cast<uint32_t>(h.size());
    h.push_back(':');
    url.host_type_ = r.host_info.type;
    url.ipv4_ = r.host_info.ipv4;
    url.ipv6_ = r.host_info.ipv6;
    url.opaque_path_ = r.opaque_path;
    url.dot_slash_ = false;
    if (r.host_info.type != HostType::None) {
      h += "//";
      url.user_start_ = static_cast<uint32_t>(h.size());
      h += r.username;
      url.user_end_ = static_cast<uint32_t>(h.size());
      // The ':' is written only with a password, so user_end_ equals pass_end_ when there is none;
      // '@' appears only when either credential is non-empty.
      if (!r.password.empty()) {
        h.push_back(':');
        h += r.password;
      }
      url.pass_end_ = static_cast<uint32_t>(h.size());
      if (!r.username.empty() || !r.password.empty()) h.push_back('@');
      url.host_start_ = static_cast<uint32_t>(h.size());
      h += r.host;
      url.host_end_ = static_cast<uint32_t>(h.size());
      if (r.port >= 0) {
        char buf[8];
        // The port is at most 65535, five digits, so eight bytes always hold it.
        const auto res = std::to_chars(buf, buf + sizeof buf, r.port);
        h.push_back(':');
        h.append(buf, res.ptr);
      }
    } else {
      // Without a host every authority offset sits just after ':', so those views are empty.
      url.user_start_ = url.user_end_ = url.pass_end_ = url.host_start_ = url.host_end_ =
          static_cast<uint32_t>(h.size());
      // A hostless path starting with an empty segment, such as "//x", would read back as an
      // authority; "/." before it keeps it a path ("web+demo:/.//x"), and path_start_ lies after
      // those two bytes.
      if (!r.opaque_path && r.path.size() >= 2 && r.path[1] == '/') {
        h += "/.";
        url.dot_slash_ = true;
      }
    }
    url.path_start_ = static_cast<uint32_t>(h.size());
    h += r.path;
    // kNone marks an absent part; a present start offset points at its '?' or '#', which the
    // accessors skip.
    url.query_start_ = url.fragment_start_ = Url::kNone;
    if (r.has_query) {
      url.query_start_ = static_cast<uint32_t>(h.size());
      h.push_back('?');
      h += r.query;
    }
    if (r.has_fragment) {
      url.fragment_start_ = static_cast<uint32_t>(h.size());
      h.push_back('#');
      h += r.fragment;
    }
  }
};

namespace {

enum class State : uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Trims C0 controls and spaces at both ends and removes every tab and newline; the result lives in
// `scratch` only when something had to be removed from the middle. `ascii` tells whether every
// byte is ASCII, which spares the UTF-8 check.
std::string_view preprocess(std::string_view in, std::string& scratch, bool& ascii) {
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  // One pass both checks for tabs and newlines and ORs every byte, so a result under 0x80 shows
  // all bytes are ASCII.
  bool clean = true;
  unsigned char high = 0;
  for (char c : in) {
    high |= static_cast<unsigned char>(c);
    clean &= c != '\t' && c != '\n' && c != '\r';
  }
  ascii = high < 0x80;
  if (clean) return in;
  scratch.clear();
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') scratch.push_back(c);
  return scratch;
}

// Returns nullptr on success or a static error text. `p` is the read position: a state that wants
// the current character read again in its next state decrements it before the loop's increment,
// and a state that takes a run at once sets it to the run's last byte.
const char* run_parser(std::string_view input, const Url* base, Record& url, std::string& buffer) {
  url.reset();
  buffer.clear();
  State state = State::SchemeStart;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const ptrdiff_t n = static_cast<ptrdiff_t>(input.size());
  constexpr int kEof = -1;
  const auto remaining_starts = [&](ptrdiff_t p, char c) { return p + 1 < n && input[p + 1] == c; };
  // The relative and file states go on from the base's path and query: '?' starts a query of its own,
  // '#' a fragment, the end keeps both, and anything else is a path relative to the base's (from the
  // root when `path_from_root`). Answers whether character `c` is to be read again in the next state.
  const auto go_on_from_base = [&](int c, bool path_from_root) {
    url.path.assign(base->pathname());
    url.has_query = base->query().has_value();
    if (url.has_query) url.query.assign(*base->query());
    if (c == '?') {
      url.has_query = true;
      url.query.clear();
      state = State::Query;
    } else if (c == '#') {
      url.has_fragment = true;
      state = State::Fragment;
    } else if (c != kEof) {
      url.has_query = false;
      url.query.clear();
      if (path_from_root) url.path.clear();
      else url.shorten_path();
      state = State::Path;
      return true;
    }
    return false;
  };

  // After the last byte the body runs once more with kEof, and again whenever that pass steps
  // back; the loop ends when a step leaves p at or past n, which is how Query and Fragment finish
  // without an end-of-input pass.
  for (ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    switch (state) {
      case State::SchemeStart:
        // A URL with a scheme must start with a letter; anything else is read again in NoScheme.
        if (c != kEof && is_alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          // The whole run of scheme characters is taken here, lowercased.
          ptrdiff_t end = p;
          while (end < n) {
            const int d = static_cast<unsigned char>(input[end]);
            if (!(is_alpha(d) || is_digit(d) || d == '+' || d == '-' || d == '.')) break;
            buffer.push_back(lower(static_cast<char>(d)));
            ++end;
          }
          p = end - 1;
        } else if (c == ':') {
          url.scheme.swap(buffer);
          buffer.clear();
          url.kind = scheme_kind(url.scheme);
          if (url.kind == Scheme::File) {
            state = State::File;
          } else if (url.special() && base && base->scheme() == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No ':' after the scheme characters means there was no scheme: the buffer is dropped
          // and parsing restarts from byte 0 as NoScheme, since the loop's increment turns -1 into
          // 0.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A base with an opaque path only accepts a fragment, e.g. "#x" against "mailto:a".
        if (!base || (base->has_opaque_path() && c != '#')) return "relative URL without a base";
        if (base->has_opaque_path() && c == '#') {
          url.scheme.assign(base->scheme());
          url.kind = scheme_kind(url.scheme);
          url.opaque_path = true;
          url.path.assign(base->pathname());
          url.has_query = base->query().has_value();
          if (url.has_query) url.query.assign(*base->query());
          url.has_fragment = true;
          state = State::Fragment;
        } else if (base->scheme() != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" starts an authority; ++p consumes the second slash. Anything else is read again as
        // relative.
        if (c == '/' && remaining_starts(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme.assign(base->scheme());
        url.kind = scheme_kind(url.scheme);
        // A slash, or a backslash in a special scheme, means the input replaces at least the
        // base's path.
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.copy_authority(*base);
          // go_on_from_base answers true when `c` starts the path, which the Path state must read
          // again.
          if (go_on_from_base(c, false)) --p;
        }
        break;

      case State::RelativeSlash:
        // In a special scheme a second slash or backslash starts an authority; otherwise the path
        // goes from the root and keeps the base's authority.
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.copy_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/')) ++p;
        else --p;
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // Only the first ':' separates the username from the password; later ones are encoded
          // into the password.
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b), kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return "missing host";
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // ':' does not end this run: the host and port are split later by the Host state.
          ptrdiff_t end = p;
          while (end < n) {
            const char d = input[end];
            if (d == '@' || d == '/' || d == '?' || d == '#' || (d == '\\' && url.special())) break;
            ++end;
          }
          buffer.append(input.substr(p, end - p));
          p = end - 1;
        }
        break;

      case State::Host:
        // A ':' inside brackets is part of an IPv6 address, so "[::1]:8080" ends its host only at
        // the colon after ']'.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return "empty host";
          // The second argument to parse_host is true exactly for non-special schemes.
          if (const char* e = parse_host(buffer, !url.special(), url.host, url.host_info)) return e;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return "empty host";
          if (const char* e = parse_host(buffer, !url.special(), url.host, url.host_info)) return e;
          buffer.clear();
          state = State::PathStart;
        } else {
          // At least the current byte is taken; the run then stops before the next byte that ends
          // the host, tracking brackets as it goes.
          ptrdiff_t end = p;
          while (end < n) {
            const char d = input[end];
            if (d == '[') inside_brackets = true;
            if (d == ']') inside_brackets = false;
            ++end;
            if (end < n) {
              const char e = input[end];
              if ((e == ':' && !inside_brackets) || e == '/' || e == '?' || e == '#' || (e == '\\' && url.special()))
                break;
            }
          }
          buffer.append(input.substr(p, end - p));
          p = end - 1;
        }
        break;

      case State::Port:
        if (c != kEof && is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are skipped but one digit is always kept, so "00080" counts as "80".
            // More than five significant digits fail before summing, so `port` cannot overflow;
            // "65536" fails the range check.
            size_t i = 0;
            while (i + 1 < buffer.size() && buffer[i] == '0') ++i;
            if (buffer.size() - i > 5) return "invalid port number";
            int port = 0;
            for (; i < buffer.size(); ++i) port = port * 10 + (buffer[i] - '0');
            if (port > 65535) return "invalid port number";
            url.port = port == default_port(url.kind) ? -1 : port;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return "invalid port number";
        }
        break;

      case State::File:
        url.scheme = "file";
        url.kind = Scheme::File;
        url.host.clear();
        url.host_info = {};
        // A file URL always has a host, the empty one when none is given.
        url.host_info.type = HostType::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme() == "file") {
          url.copy_host(*base);
          if (go_on_from_base(c, starts_with_drive_letter(input.substr(p)))) --p;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme() == "file") {
            url.copy_host(*base);
            const std::string_view base_path = base->pathname();
            if (!starts_with_drive_letter(input.substr(p < n ? p : n)) && base_path.size() >= 3 &&
                is_normalized_drive_letter(base_path.substr(1, 2)) && (base_path.size() == 3 || base_path[3] == '/'))
              url.path.assign(base_path.substr(0, 3));
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            state = State::Path;  // the drive letter quirk: the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host.clear();
            url.host_info = {};
            url.host_info.type = HostType::Empty;
            state = State::PathStart;
          } else {
            url.host.clear();
            url.host_info = {};
            if (const char* e = parse_host(buffer, false, url.host, url.host_info)) return e;
            if (url.host == "localhost") {
              url.host.clear();
              url.host_info.type = HostType::Empty;
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // A special path always starts with a slash, consumed here if present; a non-special URL
        // at the end stays with no path at all.
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." drops the last segment; at the end of the path an empty segment follows, so
          // "/a/b/.." gives "/a/" while "/a/b/../c" gives "/a/c".
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.push_segment("");
          } else if (is_single_dot(buffer) && !slash) {
            url.push_segment("");
          } else if (!is_single_dot(buffer)) {
            // Only the first segment of a file path is a drive letter, normalised from "C|" to
            // "C:".
            if (url.kind == Scheme::File && url.path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            url.push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            state = State::Query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::Fragment;
          }
        } else {
          // The rest of the segment in one piece, up to the next character that ends it.
          ptrdiff_t end = p;
          while (end < n) {
            const char d = input[end];
            if (d == '/' || d == '?' || d == '#' || (d == '\\' && url.special())) break;
            ++end;
          }
          // The run is encoded in one call with the path encode set.
          append_encoded(buffer, input.substr(p, end - p), kPath);
          p = end - 1;
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.has_query = true;
          state = State::Query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::Fragment;
        } else if (c != kEof) {
          ptrdiff_t end = p;
          while (end < n && input[end] != '?' && input[end] != '#') ++end;
          // An opaque path is appended straight to the path, encoded with the C0 control set only.
          append_encoded(url.path, input.substr(p, end - p), kC0Control);
          p = end - 1;
        }
        break;

      case State::Query: {
        // The query is taken in one piece up to the fragment.
        const size_t hash = input.find('#', static_cast<size_t>(p));
        const std::string_view q = input.substr(p, hash == std::string_view::npos ? std::string_view::npos : hash - p);
        // Special and non-special schemes encode their queries with different sets.
        append_encoded(url.query, q, url.special() ? kSpecialQuery : kQuery);
        if (hash == std::string_view::npos) {
          // Setting p to n ends the loop at once, with no end-of-input pass.
          p = n;
        } else {
          // The loop's increment moves past '#', so Fragment starts at the byte after it; a
          // trailing '#' keeps an empty fragment.
          p = static_cast<ptrdiff_t>(hash);
          url.has_fragment = true;
          state = State::Fragment;
        }
        break;
      }

      case State::Fragment: {
        // The rest of the input is the fragment, taken in one call.
        if (c != kEof) append_encoded(url.fragment, input.substr(p), kFragment);
        p = n;
        break;
      }
    }
    if (p >= n) break;
  }
  return nullptr;
}

// Per thread, so parses on different threads never share buffers.
struct Scratch {
  Record record;
  std::string buffer, input, lossy;
};

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  thread_local Scratch scratch;
  bool ascii = false;
  std::string_view text = preprocess(input, scratch.input, ascii);
  // The UTF-8 check runs only when some byte is not ASCII; invalid input is rewritten by
  // utf8_lossy before parsing.
  if (!ascii && !utf8_valid(text)) {
    scratch.lossy = utf8_lossy(text);
    text = scratch.lossy;
  }
  if (const char* error = run_parser(text, base, scratch.record, scratch.buffer)) return std::unexpected(error);
  Url url;
  // The href is built from copies of the record's strings, so the next parse reusing the scratch
  // leaves this Url untouched.
  UrlBuilder::build(scratch.record, url);
  return url;
}

// Both lengths are checked because encoding can make the href longer than its input.
std::expected<Url, std::string> Url::parse_limited(std::string_view input) {
  if (input.size() > kUrlLengthLimit) return std::unexpected("too long");
  auto url = parse(input);
  if (url && url->href().size() > kUrlLengthLimit) return std::unexpected("too long");
  return url;
}

std::expected<Url, std::string> Url::parse(std::string_view input, std::string_view base) {
  auto parsed_base = parse(base);
  // A failing base returns its own error.
  if (!parsed_base) return parsed_base;
  return parse(input, &*parsed_base);
}

// The href holds at most five port digits of a value up to 65535, so the sum fits in uint16_t.
std::optional<uint16_t> Url::port_number() const {
  if (!has_port()) return std::nullopt;
  unsigned v = 0;
  for (char c : port()) v = v * 10 + (c - '0');
  return static_cast<uint16_t>(v);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  return view(query_start_ + 1, query_end());
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return view(fragment_start_ + 1, static_cast<uint32_t>(href_.size()));
}

std::string Url::origin() const {
  switch (scheme_kind(scheme())) {
    case Scheme::Http:
    case Scheme::Https:
    case Scheme::Ws:
    case Scheme::Wss:
    case Scheme::Ftp: {
      std::string out;
      out.reserve(scheme().size() + 3 + host().size());
      out += scheme();
      out += "://";
      out += host();
      return out;
    }
    default: break;
  }
  if (scheme() == "blob") {
    auto inner = parse(pathname());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

std::expected<Url, std::string> Url::with_pathname(std::string_view path) const {
  std::string text;
  text.reserve(href_.size() + path.size());
  text.append(href_, 0, path_start_);
  text += path;
  text.append(href_, path_end());
  return parse(text);
}

}  // namespace quvo::platform
