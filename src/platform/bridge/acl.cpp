/*
 * Decides whether a window may call a command, and which URLs that command may reach. Authority
 * keeps allowed and denied grants per command key, each with window label globs and a local flag,
 * plus a list of URL scopes that grants point at by index. from_json loads the table, and
 * add_capability appends to it at run time. check returns the scopes of every fitting grant, and
 * url_allowed or target_allowed test a URL against them after libcurl splits it into scheme, host
 * and port. Within those scopes any matching deny outweighs every allow.
 */
#include "platform/bridge/acl.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/base/text.h"

namespace quvo::platform {
namespace {

// Applied to the already lowered host, so only lowercase letters need to pass; '_', ':' and '['
// make a pattern invalid.
bool is_host_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Other schemes have no default, so their ports are never dropped.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

struct CurlUrlDelete {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string curl_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // A part that fails or is absent, such as a URL with no port, reads as an empty string.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

Grant read_grant(const Json& json) {
  Grant g;
  for (const auto& w : json.at("windows")) g.windows.push_back(w.get<std::string>());
  // local defaults to true; a scope that is missing or not an integer leaves the grant's own
  // default.
  g.local = json.value("local", true);
  if (json.contains("scope") && json.at("scope").is_number_integer()) g.scope = json.at("scope").get<int>();
  return g;
}

}  // namespace

UrlRule compile_url_pattern(std::string_view pattern) {
  UrlRule rule;
  rule.kind = UrlRule::Kind::Pattern;
  rule.text = std::string(pattern);
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return rule;
  rule.scheme = ascii_lower(pattern.substr(0, sep));
  if (rule.scheme != "http" && rule.scheme != "https") return rule;
  std::string_view rest = pattern.substr(sep + 3);
  auto path_at = rest.find('/');
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // Every pattern here covers all paths under its origin; anything narrower is not supported.
  if (!path.empty() && path != "/" && path != "/*") return rule;
  std::string_view authority = rest.substr(0, path_at);
  std::string_view host = authority;
  // The last colon separates the port, so a bracketed IPv6 host ends up with characters that fail
  // the host check.
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port == "*") {
      rule.port = UrlRule::Port::Any;
    } else {
      if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return rule;
      rule.port = UrlRule::Port::Exact;
      rule.port_number = std::string(port);
      if (rule.port_number == default_port(rule.scheme)) rule.port = UrlRule::Port::Default;
    }
  }
  if (host.starts_with("*.")) {
    rule.any_subdomain = true;
    host.remove_prefix(2);
  }
  rule.host = ascii_lower(host);
  // Leading or trailing dots are refused; "*.." leaves host ".", which fails.
  if (rule.host.empty() || rule.host.front() == '.' || rule.host.back() == '.' ||
      !std::all_of(rule.host.begin(), rule.host.end(), is_host_char))
    return rule;
  rule.valid = true;
  return rule;
}

UrlRule literal_origin(std::string_view origin) {
  UrlRule rule;
  rule.kind = UrlRule::Kind::Origin;
  rule.text = std::string(origin);
  // The text is compared verbatim with UrlTarget::origin(), so it matches only in that form:
  // lowercase scheme and host, and a port only when it is not the default.
  rule.valid = !origin.empty();
  return rule;
}

// '*' matches any run of characters, including none; every other character matches only itself,
// case-sensitively. On a mismatch the last star absorbs one more character. "a*c" against "abc"
// fails at 'b', retries with the star covering "b", and matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string UrlTarget::origin() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }

std::expected<UrlTarget, std::string> url_target(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDelete> handle(curl_url());
  if (!handle) return std::unexpected(std::string("out of memory"));
  std::string text(url);
  // A NUL would silently cut the text that c_str hands to libcurl, so it is refused.
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("invalid URL"));
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("invalid URL"));
  return url_target_of(handle.get());
}

std::expected<UrlTarget, std::string> url_target_of(void* raw) {
  auto* handle = static_cast<CURLU*>(raw);
  UrlTarget target;
  target.scheme = ascii_lower(curl_part(handle, CURLUPART_SCHEME));
  target.host = ascii_lower(curl_part(handle, CURLUPART_HOST));
  target.port = curl_part(handle, CURLUPART_PORT);
  if (target.port == default_port(target.scheme)) target.port.clear();
  // A URL without a scheme or host is refused.
  if (target.scheme.empty() || target.host.empty()) return std::unexpected(std::string("invalid URL"));
  return target;
}

bool rule_matches(const UrlRule& rule, const UrlTarget& target) {
  if (!rule.valid) return false;
  if (rule.kind == UrlRule::Kind::Origin) return target.origin() == rule.text;
  if (target.scheme != rule.scheme) return false;
  if (rule.any_subdomain) {
    // At least one label in front of the domain: the bare domain does not match.
    if (target.host.size() <= rule.host.size() + 1) return false;
    if (!target.host.ends_with(rule.host)) return false;
    if (target.host[target.host.size() - rule.host.size() - 1] != '.') return false;
  } else if (target.host != rule.host) {
    return false;
  }
  switch (rule.port) {
    case UrlRule::Port::Default: return target.port.empty();
    case UrlRule::Port::Any: return true;
    case UrlRule::Port::Exact: return target.port == rule.port_number;
  }
  return false;
}

std::string url_not_allowed_text(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::expected<std::unique_ptr<Authority>, std::string> Authority::from_json(const Json& table) {
  try {
    auto authority = std::make_unique<Authority>();
    for (const auto& [key, grants] : table.at("allowed").items())
      for (const auto& g : grants) authority->allowed_[key].push_back(read_grant(g));
    for (const auto& [key, grants] : table.at("denied").items())
      for (const auto& g : grants) authority->denied_[key].push_back(read_grant(g));
    for (const auto& s : table.at("scopes")) {
      Scope scope;
      for (const auto& entry : s.at("allow"))
        scope.allow.push_back(compile_url_pattern(entry.at("url").get<std::string>()));
      for (const auto& entry : s.at("deny"))
        scope.deny.push_back(compile_url_pattern(entry.at("url").get<std::string>()));
      authority->scopes_.push_back(std::move(scope));
    }
    authority->app_manifest_ = table.value("app_manifest", false);
    return authority;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("the permission table does not read: ") + e.what());
  }
}

std::expected<std::vector<Scope>, std::string> Authority::check(std::string_view key, std::string_view label,
                                                                bool local) const {
  auto fits = [&](const Grant& g) {
    if (g.local != local) return false;
    return std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& p) { return glob_match(p, label); });
  };
  // Taken after the lambda is built, so grants read here cannot change while add_capability adds
  // to them.
  std::lock_guard lock(mutex_);
  const std::string k(key);
  if (auto it = denied_.find(k); it != denied_.end())
    for (const auto& g : it->second)
      if (g.local == local) return std::unexpected(not_allowed_text(key));
  auto it = allowed_.find(k);
  if (it == allowed_.end()) return std::unexpected(not_allowed_text(key));
  std::vector<Scope> scopes;
  bool any = false;
  for (const auto& g : it->second) {
    if (!fits(g)) continue;
    any = true;
    // A grant with a negative or out-of-range scope still allows the command but adds no scope;
    // with an empty list target_allowed refuses every URL.
    if (g.scope >= 0 && static_cast<std::size_t>(g.scope) < scopes_.size()) scopes.push_back(scopes_[g.scope]);
  }
  if (!any) return std::unexpected(not_allowed_text(key));
  return scopes;
}

// Builds one scope of literal origins and copies it for each command, so each grant points at an
// index of its own. Grants added here are always local.
void Authority::add_capability(const RuntimeCapability& capability) {
  Scope scope;
  for (const auto& origin : capability.origins) scope.allow.push_back(literal_origin(origin));
  std::lock_guard lock(mutex_);
  // Each command gets a scope entry of its own, as the resolved table does for the files.
  for (const auto& command : capability.commands) {
    scopes_.push_back(scope);
    Grant g;
    g.windows = capability.windows;
    g.local = true;
    // After the push the new scope's index is size - 1.
    g.scope = static_cast<int>(scopes_.size() - 1);
    allowed_[command].push_back(std::move(g));
  }
}

bool Authority::url_allowed(const std::vector<Scope>& scopes, std::string_view url) {
  auto target = url_target(url);
  // A URL that does not parse is refused.
  return target && target_allowed(scopes, *target);
}

bool Authority::target_allowed(const std::vector<Scope>& scopes, const UrlTarget& target) {
  // With no scopes, or no allow rule that matches, the answer is false.
  bool allowed = false;
  for (const auto& s : scopes) {
    for (const auto& r : s.deny)
      if (rule_matches(r, target)) return false;
    for (const auto& r : s.allow)
      if (rule_matches(r, target)) allowed = true;
  }
  return allowed;
}

}  // namespace quvo::platform
