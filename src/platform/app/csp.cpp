/*
 * Decides whether a URL is allowed by one directive of a content security policy: sources_of finds
 * the directive's source text, csp_allows parses the URL and walks that text word by word, and
 * source_matches compares each word with the URL's scheme, host and port.
 */
#include "platform/app/csp.h"

#include <string>

#include "platform/base/text.h"
#include "platform/net/url.h"

namespace quvo::platform {
namespace {

// The space between a policy's words: what the policy text is split and trimmed on.
constexpr std::string_view kPolicySpace = " \t";

// The sources of `directive`, as one text; empty when the policy has no such directive.
std::string_view sources_of(std::string_view policy, std::string_view directive) {
  // The first directive whose name equals `directive` exactly is used; its text keeps a leading
  // space that csp_allows trims.
  while (!policy.empty()) {
    const auto semicolon = policy.find(';');
    std::string_view part = trim_ascii(policy.substr(0, semicolon), kPolicySpace);
    policy = semicolon == std::string_view::npos ? std::string_view() : policy.substr(semicolon + 1);
    const auto space = part.find(' ');
    if (part.substr(0, space) == directive)
      return space == std::string_view::npos ? std::string_view() : part.substr(space);
  }
  return {};
}

bool source_matches(std::string_view source, const Url& url) {
  const auto colon = source.find(':');
  // Quoted keywords such as 'self' and words without a colon never match.
  if (colon == std::string_view::npos || source.front() == '\'') return false;
  if (source.substr(0, colon) != url.scheme()) return false;
  std::string_view rest = source.substr(colon + 1);
  if (rest.empty()) return true;  // a scheme source
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest, port;
  // A host starting with '[' is not split at a colon, keeping an IPv6 literal whole.
  if (const auto port_colon = rest.rfind(':'); port_colon != std::string_view::npos && rest.front() != '[') {
    host = rest.substr(0, port_colon);
    port = rest.substr(port_colon + 1);
  }
  // No port in the source means the URL must name none; "*" takes any port.
  if (port.empty() ? url.has_port() : (port != "*" && port != url.port())) return false;
  const std::string_view hostname = url.hostname();
  if (host.starts_with("*.")) {
    const std::string_view domain = host.substr(1);  // ".example.com"
    // The hostname must end in ".example.com" and be longer, so "a.example.com" matches but
    // "example.com" does not.
    return hostname.size() > domain.size() && hostname.ends_with(domain);
  }
  return hostname == host;
}

}  // namespace

bool csp_allows(std::string_view policy, std::string_view directive, std::string_view url) {
  auto parsed = Url::parse_limited(url);
  if (!parsed) return false;
  std::string_view sources = sources_of(policy, directive);
  while (!sources.empty()) {
    sources = trim_ascii(sources, kPolicySpace);
    const auto space = sources.find(' ');
    if (source_matches(sources.substr(0, space), *parsed)) return true;
    sources = space == std::string_view::npos ? std::string_view() : sources.substr(space);
  }
  return false;
}

}  // namespace quvo::platform
