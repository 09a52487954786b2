#pragma once
// Server addresses, the saved server choice (server.json), server discovery and choice, and the
// chosen server's policy origins.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/address_rules.h"
#include "backend/env.h"
#include "platform/base/json.h"
#include "platform/net/url.h"

namespace quvo {

struct Context;

// A chosen self-hosted server, its texts exactly as received.
struct ServerChoice {
  std::string origin;
  std::string apiUrl;
  std::string edgeUrl;
  std::string webUrl;
  friend bool operator==(const ServerChoice&, const ServerChoice&) = default;
};

// The keys in member order.
Json to_json(const ServerChoice& choice);
// Strict reading: an object with exactly the four keys holding strings, or an array of exactly four
// strings in member order. The error is the detail an argument error shows, in the JSON reader's
// words: "missing field `origin`", "unknown field `x`, expected one of ...", "invalid type: integer
// `5`, expected a string", "invalid length 3, expected struct ServerChoice with 4 elements".
std::expected<ServerChoice, std::string> server_choice_from_json(const Json& value);
// The same from JSON text with nothing but white space after it; a repeated key is an error too
// ("duplicate field `origin`"), which a parsed Json value can no longer show (a reader of command
// arguments finds repeats in the request text with platform::json_repeated_key_at).
std::expected<ServerChoice, std::string> server_choice_from_text(std::string_view text);
// The bytes of server.json: two-space indent, keys in member order, no final newline.
std::string server_choice_file_text(const ServerChoice& choice);

// The address rules (url_is_loopback and is_private_addr in backend/address_rules.h).
std::optional<platform::Url> parse_server_url(std::string_view text);
std::optional<platform::Url> validate_server_origin(std::string_view text);
bool server_choice_is_valid(const ServerChoice& choice);

struct ServerUrls {
  platform::Url api, edge, web;
};
std::optional<ServerUrls> parse_server_urls(const ServerChoice& choice);
std::optional<Environment> environment_from_choice(const ServerChoice& choice);

// The origins of apiUrl, edgeUrl and webUrl, sorted by bytes, without duplicates; empty when any
// of them is refused. The choice's own `origin` is not among them.
std::vector<std::string> server_origins(const ServerChoice& choice);

// First 32 hex digits of SHA-256 over origin, apiUrl and edgeUrl joined by line feeds.
std::string server_id(const ServerChoice& choice);

// The per-user data folder of the application identifier: $XDG_DATA_HOME when absolute, else
// $HOME/.local/share when HOME is absolute; none otherwise.
std::optional<std::filesystem::path> data_dir(std::string_view identifier);

// Writes server.json in `folder` (creating the folder) or, without a choice, removes it.
std::expected<void, std::error_code> write_server_choice(const std::filesystem::path& folder,
                                                         const std::optional<ServerChoice>& choice);

// The environment in force and the saved server choice, if any: variables first, then a valid
// server.json, then production. Never fails and says nothing about what it passed over.
std::pair<Environment, std::optional<ServerChoice>> load_environment(std::string_view identifier);

// The policy text with the chosen server's origins first in connect-src (with the WebSocket form
// of the edge origin) and img-src.
std::string widen_csp(const ServerChoice& choice, std::string policy);
// Widens the context's security policy by the chosen server's origins.
void server_csp(const ServerChoice& choice, Context& context);

// The answer of a discovery request.
struct Answer {
  uint16_t status = 0;
  std::string body;  // UTF-8, each maximal ill-formed subsequence replaced by U+FFFD
};
Json to_json(const Answer& answer);

// Fetches "/.well-known/quvo.json" from a server origin: no redirects, at most 16,384 bytes, one
// time-out for the whole request. Every status is an answer.
std::expected<Answer, std::string> server_discover(std::string_view server,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Saves the choice (or removes it for none), then runs `stop_node` and `restart`, which does not
// return in the program, so success is only seen by tests. Errors, in this order: "The server is set
// by this computer's environment.", "This server address is not allowed.", "No app data folder.", the
// I/O error's text.
std::expected<void, std::string> server_choose_steps(std::string_view identifier,
                                                     const std::optional<ServerChoice>& server,
                                                     const std::function<void()>& stop_node,
                                                     const std::function<void()>& restart);

}  // namespace quvo
