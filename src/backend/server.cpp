// The address rules, the ServerChoice record and server.json, and the start-up decision.
#include "backend/server.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "context/host_files.h"
#include "platform/base/atomic_write.h"
#include "platform/base/file_read.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/user_folders.h"

namespace quvo {

using platform::Url;

namespace {

// The index of each key matches the member order that member() uses, so parsing can map a key's
// position to the field.
constexpr std::array<const char*, 4> kChoiceKeys = {"origin", "apiUrl", "edgeUrl", "webUrl"};

// How the JSON reader names a value in its type errors.
std::string unexpected_text(const Json& v) {
  // These words follow the JSON reader's wording so the errors read like its own.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Any index from 3 upward selects webUrl; callers only pass 0 to 3.
std::string& member(ServerChoice& c, size_t i) {
  switch (i) {
    case 0: return c.origin;
    case 1: return c.apiUrl;
    case 2: return c.edgeUrl;
    default: return c.webUrl;
  }
}

bool has_forbidden_server_char(std::string_view text) {
  // Each of these characters is refused anywhere in a server address, including inside its path.
  return text.find_first_of("?#@\\% ;,'\"*") != std::string_view::npos;
}

// A saved choice is a few hundred bytes; anything that does not read is no choice.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // The one-mebibyte cap keeps a large or odd file from being read whole; a read failure gives no
  // text.
  auto text = platform::read_small_file(path, 1u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Json to_json(const ServerChoice& c) {
  Json j = Json::object();
  j["origin"] = c.origin;
  j["apiUrl"] = c.apiUrl;
  j["edgeUrl"] = c.edgeUrl;
  j["webUrl"] = c.webUrl;
  return j;
}

std::expected<ServerChoice, std::string> server_choice_from_json(const Json& value) {
  ServerChoice c;
  if (value.is_array()) {
    // A short array and a long array get different messages, as the JSON reader words them.
    if (value.size() != kChoiceKeys.size()) {
      if (value.size() < kChoiceKeys.size())
        return std::unexpected("invalid length " + std::to_string(value.size()) +
                               ", expected struct ServerChoice with 4 elements");
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    // Elements are checked in order, and the first non-string stops reading with its own error.
    for (size_t i = 0; i < kChoiceKeys.size(); ++i) {
      if (!value[i].is_string())
        return std::unexpected("invalid type: " + unexpected_text(value[i]) + ", expected a string");
      member(c, i) = value[i].get<std::string>();
    }
    return c;
  }
  if (!value.is_object())
    return std::unexpected("invalid type: " + unexpected_text(value) + ", expected struct ServerChoice");
  // Unknown keys and wrong types fail at once; missing keys are reported only after every present
  // key is read.
  std::array<bool, 4> seen{};
  for (const auto& [key, v] : value.items()) {
    const auto it = std::find(kChoiceKeys.begin(), kChoiceKeys.end(), key);
    // Keys are compared exactly, so "Origin" is an unknown field.
    if (it == kChoiceKeys.end())
      return std::unexpected("unknown field `" + key + "`, expected one of `origin`, `apiUrl`, `edgeUrl`, `webUrl`");
    if (!v.is_string()) return std::unexpected("invalid type: " + unexpected_text(v) + ", expected a string");
    const size_t i = static_cast<size_t>(it - kChoiceKeys.begin());
    seen[i] = true;
    member(c, i) = v.get<std::string>();
  }
  // The first missing key in member order is the one named, e.g. "missing field `apiUrl`" when
  // only origin is present.
  for (size_t i = 0; i < kChoiceKeys.size(); ++i)
    if (!seen[i]) return std::unexpected(std::string("missing field `") + kChoiceKeys[i] + "`");
  return c;
}

std::expected<ServerChoice, std::string> server_choice_from_text(std::string_view text) {
  // A leading byte-order mark is refused with the message the reader gives for text that does not
  // start with a value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  std::set<std::string> keys;
  std::optional<std::string> duplicate;
  // Only keys of the top-level object (depth 1) are tracked, and only the first repeated key is
  // kept for the error.
  const Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second && !duplicate)
      duplicate = parsed.get<std::string>();
    return true;
  };
  // A NUL byte is refused before parsing is attempted.
  if (json_text_has_nul(text)) return std::unexpected("the text holds a NUL byte");
  Json value;
  try {
    // A syntax error, including anything but white space after the value, throws and becomes the
    // reader's message.
    value = Json::parse(text.begin(), text.end(), note_keys);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A repeat is reported only when the text otherwise parses, and before any field checks.
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  return server_choice_from_json(value);
}

std::string server_choice_file_text(const ServerChoice& choice) { return to_json(choice).dump(2); }

std::optional<Url> parse_server_url(std::string_view text) {
  // Over 300 bytes is refused outright.
  if (text.size() > 300) return std::nullopt;  // before parsing, which is slow for long hosts
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  // Non-ASCII bytes are refused even when the parser accepts them, since the parser would rewrite
  // such a host.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  if (has_forbidden_server_char(text)) return std::nullopt;
  if (without_trailing_slashes(url->href()) != without_trailing_slashes(text)) return std::nullopt;
  // Plain http is allowed only for this computer or the local network; every other scheme but
  // https is refused.
  if (url->scheme() != "https" && !(url->scheme() == "http" && (url_is_loopback(*url) || is_private_addr(*url))))
    return std::nullopt;
  // A trailing dot names the same host ("morlu.ai." is "morlu.ai").
  std::string_view host = url->hostname();
  while (host.ends_with('.')) host.remove_suffix(1);
  // The maker's domain and its subdomains are refused: "api.morlu.ai" is caught by the dot before
  // the suffix, while "xmorlu.ai" is not.
  if (host == kApexDomain || (host.size() > kApexDomain.size() && host.ends_with(kApexDomain) &&
                              host[host.size() - kApexDomain.size() - 1] == '.'))
    return std::nullopt;
  // A URL without a host is refused as well.
  if (!url->has_host()) return std::nullopt;
  return std::move(*url);
}

std::optional<Url> validate_server_origin(std::string_view text) {
  auto url = parse_server_url(text);
  if (!url || url->origin() != text) return std::nullopt;
  return url;
}

bool server_choice_is_valid(const ServerChoice& choice) {
  const auto origin = validate_server_origin(choice.origin);
  if (!origin) return false;
  for (const std::string_view text :
       {std::string_view(choice.apiUrl), std::string_view(choice.edgeUrl), std::string_view(choice.webUrl)}) {
    const auto u = parse_server_url(text);
    if (!u) return false;
    // Each of the three URLs may be no less restricted than the origin: http only when the origin
    // is http, a loopback URL only with a loopback origin, and a private address only when the
    // origin is private or loopback.
    if (u->scheme() == "http" && origin->scheme() != "http") return false;
    if (url_is_loopback(*u) && !url_is_loopback(*origin)) return false;
    if (is_private_addr(*u) && !is_private_addr(*origin) && !url_is_loopback(*origin)) return false;
  }
  return true;
}

std::optional<ServerUrls> parse_server_urls(const ServerChoice& choice) {
  // The three URLs are parsed by the address rules alone; this does not check them against the
  // origin as server_choice_is_valid does.
  auto api = parse_server_url(choice.apiUrl);
  if (!api) return std::nullopt;
  auto edge = parse_server_url(choice.edgeUrl);
  if (!edge) return std::nullopt;
  auto web = parse_server_url(choice.webUrl);
  if (!web) return std::nullopt;
  return ServerUrls{std::move(*api), std::move(*edge), std::move(*web)};
}

std::optional<Environment> environment_from_choice(const ServerChoice& choice) {
  const auto urls = parse_server_urls(choice);
  if (!urls) return std::nullopt;
  return self_hosted_environment(urls->api, urls->edge, urls->web);
}

std::vector<std::string> server_origins(const ServerChoice& choice) {
  const auto urls = parse_server_urls(choice);
  if (!urls) return {};
  std::vector<std::string> out = {urls->api.origin(), urls->edge.origin(), urls->web.origin()};
  std::sort(out.begin(), out.end());
  // Sorting first lets unique remove every repeat, so three URLs on one origin give a single
  // entry.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string server_id(const ServerChoice& choice) {
  // webUrl is left out, so two choices differing only in it share an id.
  const std::string joined = choice.origin + "\n" + choice.apiUrl + "\n" + choice.edgeUrl;
  const platform::GCharPtr hex(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(joined.data()), joined.size()));
  // The SHA-256 hex digest is 64 characters; the first 32 are kept.
  return std::string(hex.get(), 32);
}

std::optional<std::filesystem::path> data_dir(std::string_view identifier) {
  if (auto base = platform::user_data_home()) return *base / identifier;
  return std::nullopt;
}

std::expected<void, std::error_code> write_server_choice(const std::filesystem::path& folder,
                                                         const std::optional<ServerChoice>& choice) {
  const auto target = folder / host_files::kServerChoiceFile;
  std::error_code ec;
  if (!choice) {
    // Removing a file that is not there is not an error, so clearing an absent choice succeeds.
    if (!std::filesystem::remove(target, ec) && ec && ec != std::errc::no_such_file_or_directory)
      return std::unexpected(ec);
    return {};
  }
  // The folder is created before writing, since the temporary sibling needs it to exist.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec);
  return write_file_atomic(target, server_choice_file_text(*choice));
}

std::pair<Environment, std::optional<ServerChoice>> load_environment(std::string_view identifier) {
  // Any environment variable wins, and the saved choice is then reported as none even when
  // server.json holds one.
  if (env_overridden()) return {environment_from_process(), std::nullopt};
  if (const auto dir = data_dir(identifier)) {
    if (const auto text = read_whole_file(*dir / host_files::kServerChoiceFile)) {
      // A file that is unreadable, malformed or fails the address rules is passed over and
      // production or the variables apply.
      if (auto choice = server_choice_from_text(*text); choice && server_choice_is_valid(*choice)) {
        if (auto env = environment_from_choice(*choice)) return {std::move(*env), std::move(*choice)};
      }
    }
  }
  return {environment_from_process(), std::nullopt};
}

}  // namespace quvo
