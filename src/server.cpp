/*
 * Finds the per-user data folder from XDG_DATA_HOME or HOME. The other functions return the
 * process environment with no saved server choice, no origins and an empty id, and leave the
 * context unchanged.
 */
#include "server.h"

#include "context.h"

// Placeholder until the server module lands.
namespace quvo {
std::optional<std::filesystem::path> data_dir(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Only an absolute XDG_DATA_HOME counts, so XDG_DATA_HOME=/d with identifier "x" gives /d/x. A
  // relative or empty value falls through to HOME/.local/share.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / identifier;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".local/share" / identifier;
  return std::nullopt;
}
std::pair<Environment, std::optional<ServerChoice>> load_environment(std::string_view) {
  return {environment_from_process(), std::nullopt};
}
std::vector<std::string> server_origins(const ServerChoice&) { return {}; }
void server_csp(const ServerChoice&, Context&) {}
std::string server_id(const ServerChoice&) { return {}; }
}  // namespace quvo
