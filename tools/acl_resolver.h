#pragma once
// Resolves the window capabilities into the permission grant table at build time.
#include <nlohmann/json.hpp>

namespace quvo::tools {

// The manifests that capabilities may refer to: the application's own ("allow-" and "deny-" for each
// host command, by bare identifier) and the framework groups that the windows use ("core:event",
// "http", "core:window"). Throws std::runtime_error naming the first reference that does not resolve
// or the first fetch pattern the run-time check could not read.
nlohmann::ordered_json resolve_grants(const nlohmann::ordered_json& capabilities);

}  // namespace quvo::tools
