/*
 * Picks the node home folder from an environment variable, falling back to a dot-folder in HOME,
 * or to the working directory when HOME is unset. The state checks answer false and
 * mark_setup_done does nothing.
 */
#include "nodehome.h"

#include <cstdlib>

// Placeholder until the node-home module lands.
namespace quvo {
std::filesystem::path node_home_dir() {
  const char* v = std::getenv("PELKIN_NODE_HOME");
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) / ".pelkin-node" : std::filesystem::path(".pelkin-node");
}
bool is_paired(const NodeHome&) { return false; }
bool is_revoked(const NodeHome&) { return false; }
bool api_url_differs(const NodeHome&) { return false; }
void mark_setup_done(const NodeHome&) {}
}  // namespace quvo
