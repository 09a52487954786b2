#pragma once
// The backend environments: production, staging, local, custom and self-hosted.
#include <string>
#include <vector>

namespace quvo {

// URLs are held as their normalised serialisation (WHATWG), so a URL without a path ends in "/".
struct Environment {
  std::string app_url;
  std::string site_url;
  std::string api_url;
  std::string edge_url;
  std::vector<std::string> allowed_hosts;
  std::string name;  // "production", "staging", "local", "custom" or "self-hosted"
};

Environment production_environment();
Environment environment_from_process();
// True when MORLU_ENV, MORLU_API_URL or MORLU_EDGE_URL is present, even empty.
bool env_overridden();

}  // namespace quvo
