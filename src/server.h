#pragma once
// Server addresses, the saved server choice (server.json) and the chosen server's policy origins.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env.h"

namespace quvo {

struct Context;

struct ServerChoice {
  std::string origin;
  std::string apiUrl;
  std::string edgeUrl;
  std::string webUrl;
};

// The per-user data folder of the application identifier, when XDG_DATA_HOME or HOME gives one.
std::optional<std::filesystem::path> data_dir(std::string_view identifier);

// The environment in force and the saved server choice, if any. Never fails.
std::pair<Environment, std::optional<ServerChoice>> load_environment(std::string_view identifier);

// The chosen server's origins, sorted, without duplicates; empty when any URL is refused.
std::vector<std::string> server_origins(const ServerChoice& choice);

// Widens the context's security policy by the chosen server's origins.
void server_csp(const ServerChoice& choice, Context& context);

// First 32 hex digits of SHA-256 over origin, apiUrl and edgeUrl joined by line feeds.
std::string server_id(const ServerChoice& choice);

}  // namespace quvo
