/*
 * Builds each backend Environment from fixed URL texts or from process variables. Every URL goes
 * through the URL parser, so the stored texts are normalised serialisations.
 * environment_from_process picks the custom pair first and otherwise the environment that
 * MORLU_ENV names. The local environment accepts a host from QUVO_LOCAL_HOST only after a parse
 * round-trip check, and custom URLs must be http or https on a loopback host.
 */
#include "backend/env.h"

#include <cstdlib>

#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

using platform::ascii_iequal;
using platform::ascii_lower;

// Parses a URL text that the program built; those are valid by construction.
std::string static_url(const std::string& text) {
  auto url = platform::Url::parse(text);
  // A text that does not parse is kept as written rather than lost.
  return url ? url->href() : text;
}

bool http_on_loopback(const platform::Url& url) {
  return (url.scheme() == "http" || url.scheme() == "https") && url.has_host() && is_loopback_host(url.hostname());
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and a value that is not valid UTF-8 both read as absent.
  if (!value || !platform::utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

bool is_loopback_host(std::string_view host) {
  const std::string h = ascii_lower(host);
  // The comparison runs on the lower-cased text, so "LOCALHOST" and "Dev.LocalHost" both count.
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]" ||
         (h.size() >= 10 && h.ends_with(".localhost"));
}

Environment production_environment() {
  return {static_url("https://app.morlu.ai/app"),
          static_url("https://morlu.ai"),
          static_url("https://api.morlu.ai"),
          static_url("https://edge.morlu.ai"),
          {"app.morlu.ai", "morlu.ai", "www.morlu.ai", "api.morlu.ai", "edge.morlu.ai"},
          "production"};
}

Environment staging_environment() {
  return {static_url("https://app.staging.morlu.ai/app"),
          static_url("https://www.staging.morlu.ai"),
          static_url("https://api.staging.morlu.ai"),
          static_url("https://edge.staging.morlu.ai"),
          {"app.staging.morlu.ai", "www.staging.morlu.ai", "api.staging.morlu.ai", "edge.staging.morlu.ai"},
          "staging"};
}

Environment local_environment(const std::optional<std::string>& value) {
  std::string host = "localhost";
  if (value) {
    // Surrounding white space is dropped before any check, and the trimmed text is what becomes
    // the host.
    const std::string trimmed(platform::trim_white_space(*value));
    if (is_loopback_host(trimmed)) {
      // The name must come back from the URL parser as written but for case: anything that would
      // change the host or break the URL ("a.localhost/x", "b@c.localhost") keeps "localhost".
      const std::string in_url = trimmed == "::1" ? "[::1]" : trimmed;
      auto url = platform::Url::parse("http://" + in_url + ":18300/app");
      if (url && url->hostname() == ascii_lower(in_url) && url->port_number() == 18300 && url->pathname() == "/app" &&
          !url->has_credentials() && !url->query() && !url->fragment())
        host = trimmed;
    }
  }
  // The URLs carry the bracketed form while allowed_hosts keeps the bare name ("::1").
  const std::string h = host == "::1" ? "[::1]" : host;
  return {static_url("http://" + h + ":18300/app"),
          static_url("http://" + h + ":18300"),
          static_url("http://" + h + ":18080"),
          static_url("http://" + h + ":18081"),
          {host},
          "local"};
}

std::optional<Environment> custom_environment(std::string_view api_text, std::string_view edge_text) {
  auto api = platform::Url::parse(api_text);
  if (!api) return std::nullopt;
  auto edge = platform::Url::parse(edge_text);
  if (!edge) return std::nullopt;
  if (!http_on_loopback(*api) || !http_on_loopback(*edge)) return std::nullopt;
  // The app, site and API URLs are all the API URL's serialisation, and only the API host is
  // allowed.
  return Environment{api->href(), api->href(), api->href(), edge->href(), {std::string(api->hostname())}, "custom"};
}

Environment self_hosted_environment(const platform::Url& api, const platform::Url& edge, const platform::Url& web) {
  std::string path(web.pathname());
  // For example, a web path "/" becomes "/app" and "/base/" becomes "/base/app"; only one trailing
  // slash is removed.
  if (path.ends_with('/')) path.pop_back();
  path += "/app";
  auto app = web.with_pathname(path);
  // When the new path cannot be set, the app URL falls back to the web URL itself.
  return {app ? app->href() : web.href(), web.href(), api.href(), edge.href(), {}, "self-hosted"};
}

Environment environment_by_name(std::string_view name) {
  if (ascii_iequal(name, "staging")) return staging_environment();
  // Only the local environment reads a further variable, QUVO_LOCAL_HOST.
  if (ascii_iequal(name, "local")) return local_environment(env_text("QUVO_LOCAL_HOST"));
  return production_environment();
}

Environment environment_from_process() {
  const auto api = env_text("MORLU_API_URL");
  const auto edge = env_text("MORLU_EDGE_URL");
  // A custom pair that fails its checks falls through to MORLU_ENV rather than failing.
  if (api && edge)
    if (auto custom = custom_environment(*api, *edge)) return *custom;
  return environment_by_name(env_text("MORLU_ENV").value_or("production"));
}

bool env_overridden() {
  // This uses getenv directly, so a set but empty or non-UTF-8 variable still counts as an
  // override.
  return std::getenv("MORLU_ENV") || std::getenv("MORLU_API_URL") || std::getenv("MORLU_EDGE_URL");
}

// An all-slash text becomes empty.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace quvo
