/*
 * Supplies the backend endpoints: production_environment builds the production URL set and allowed
 * hosts, and environment_from_process returns that set whatever the process environment holds.
 */
#include "env.h"

#include <cstdlib>

// Placeholder until the environments module lands: production only.
namespace quvo {
Environment production_environment() {
  return {"https://app.morlu.ai/app", "https://morlu.ai/", "https://api.morlu.ai/", "https://edge.morlu.ai/",
          {"app.morlu.ai", "morlu.ai", "www.morlu.ai", "api.morlu.ai", "edge.morlu.ai"}, "production"};
}
Environment environment_from_process() { return production_environment(); }
bool env_overridden() {
  return std::getenv("MORLU_ENV") || std::getenv("MORLU_API_URL") || std::getenv("MORLU_EDGE_URL");
}
}  // namespace quvo
