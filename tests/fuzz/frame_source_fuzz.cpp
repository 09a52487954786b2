// Frame sources: a policy, a directive and a frame's URL, one per line. Properties: a URL the
// bounded parser refuses is never allowed; a policy without the directive allows nothing.
#include "fuzz_check.h"
#include "platform/app/csp.h"
#include "platform/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = quvo::fuzz::text_of(data, size);
  const std::string_view policy = quvo::fuzz::take_part(rest);
  const std::string_view directive = quvo::fuzz::take_part(rest);
  const std::string_view url = rest;
  const bool allowed = quvo::platform::csp_allows(policy, directive, url);
  if (!quvo::platform::Url::parse_limited(url)) FUZZ_CHECK(!allowed);
  if (!directive.empty() && policy.find(directive) == std::string_view::npos) FUZZ_CHECK(!allowed);
  (void)quvo::platform::csp_allows(policy, "frame-src", url);
  return 0;
}
