#pragma once
// The permission authority: which window may call which command, and where the fetch commands may
// go. The grant table is resolved from the capability files when the program is built; at run time
// one capability may be added (before any page exists) that lets windows fetch from literal origins.
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/json.h"

namespace quvo::platform {

// One allowed or denied target of a fetch scope.
struct UrlRule {
  enum class Kind {
    Pattern,  // from the capability files: scheme, a host or "*." + domain, no port / a port / "*"
    Origin,   // a literal origin ("https://host[:port]"), matched by exact comparison
  };
  Kind kind = Kind::Pattern;
  std::string text;  // as written
  // Compiled form of a pattern; unused for an origin.
  std::string scheme, host;
  bool any_subdomain = false;  // host was "*." + domain: one or more labels in front of `host`
  enum class Port { Default, Any, Exact } port = Port::Default;
  std::string port_number;
  bool valid = false;  // a pattern that did not compile matches nothing
};

struct Scope {
  std::vector<UrlRule> allow, deny;
};

struct Grant {
  std::vector<std::string> windows;  // shell-style label patterns
  bool local = true;                 // applies to pages served from the embedded files
  int scope = -1;                    // index into the scopes, or -1
};

// A capability added at run time.
struct RuntimeCapability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;  // command keys it allows, e.g. "plugin:http|fetch"
  std::vector<std::string> origins;   // literal origins of the scope shared by those commands
};

// Compiles one pattern of the capability files; `valid` tells whether it did.
UrlRule compile_url_pattern(std::string_view pattern);
// A literal origin; never compiled, never a pattern.
UrlRule literal_origin(std::string_view origin);

// Shell-style glob: "*" matches any run of characters (none included); every other character
// matches itself, case counted.
bool glob_match(std::string_view pattern, std::string_view text);

// The parts of a URL that a scope looks at, as the HTTP client will use them.
struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string port;    // explicit non-default port, or empty
  std::string origin() const;
};
std::expected<UrlTarget, std::string> url_target(std::string_view url);
// The same from a URL already parsed by the HTTP client (a CURLU handle), so that what is checked
// is exactly what is requested.
std::expected<UrlTarget, std::string> url_target_of(void* curl_url_handle);

bool rule_matches(const UrlRule& rule, const UrlTarget& target);

// The refusal text of a fetch outside its scopes.
std::string url_not_allowed_text(std::string_view url);
// The refusal text of a call that no grant allows.
std::string not_allowed_text(std::string_view key);

class Authority {
 public:
  Authority() = default;
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  // Reads the resolved table that the build wrote: {"allowed", "denied", "scopes", "app_manifest"}.
  static std::expected<std::unique_ptr<Authority>, std::string> from_json(const Json& table);

  // Decides one call from a page. On success, the scopes of the grants that matched (possibly
  // none); otherwise the refusal text "Command <key> not allowed by ACL".
  std::expected<std::vector<Scope>, std::string> check(std::string_view key, std::string_view window_label,
                                                       bool local) const;

  void add_capability(const RuntimeCapability& capability);

  // True when the fetch URL matches an allowed rule of `scopes` and no denied one.
  static bool url_allowed(const std::vector<Scope>& scopes, std::string_view url);
  static bool target_allowed(const std::vector<Scope>& scopes, const UrlTarget& target);

  bool app_manifest() const { return app_manifest_; }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Grant>> allowed_, denied_;
  std::vector<Scope> scopes_;
  bool app_manifest_ = false;
};

}  // namespace quvo::platform
