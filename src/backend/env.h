#pragma once
// The backend environments: production, staging, local, custom and self-hosted. One is chosen at
// start-up and never changes while the process lives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/url.h"

namespace quvo {

// The maker's host names.
inline constexpr std::string_view kApexDomain = "morlu.ai";

// URLs are held as their normalised serialisation (WHATWG), so a URL without a path ends in "/";
// a reader that needs the bare form removes trailing "/" itself.
struct Environment {
  std::string app_url;
  std::string site_url;
  std::string api_url;
  std::string edge_url;
  std::vector<std::string> allowed_hosts;
  std::string name;  // "production", "staging", "local", "custom" or "self-hosted"
};

Environment production_environment();
Environment staging_environment();
// The local environment on `host` when it is a loopback name that stands alone as a URL host,
// else on "localhost".
Environment local_environment(const std::optional<std::string>& host);
// The custom environment, when both URLs parse as http or https URLs on a loopback host.
std::optional<Environment> custom_environment(std::string_view api_url, std::string_view edge_url);
// The self-hosted environment of a chosen server; the web app is the segment "app" below `web`.
Environment self_hosted_environment(const platform::Url& api, const platform::Url& edge, const platform::Url& web);
// "staging" and "local" (ASCII case-insensitive, untrimmed) name those; anything else is production.
Environment environment_by_name(std::string_view name);
// The custom pair when both variables give one, else the environment MORLU_ENV names.
Environment environment_from_process();
// True when MORLU_ENV, MORLU_API_URL or MORLU_EDGE_URL is present, even empty or not UTF-8.
bool env_overridden();

// "127.0.0.1", "localhost", "::1", "[::1]" or a name ending in ".localhost", in any case.
bool is_loopback_host(std::string_view host);

// The URL text without every trailing "/".
std::string_view without_trailing_slashes(std::string_view url);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace quvo
