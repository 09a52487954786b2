// The URL parser: any text, alone and against a base. Properties: a parsed URL's serialisation
// parses to itself; its parts are slices of it; the bounded parse agrees with the plain one.
#include "fuzz_check.h"
#include "platform/net/url.h"

using quvo::platform::Url;

namespace {

void check_parsed(const Url& url) {
  const auto again = Url::parse(url.href());
  FUZZ_CHECK(again && again->href() == url.href());
  FUZZ_CHECK(url.href().starts_with(url.protocol()));
  (void)url.origin();
  (void)url.port_number();
  if (!url.has_opaque_path()) {
    const auto same = url.with_pathname(url.pathname());
    FUZZ_CHECK(same && same->href() == url.href());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quvo::fuzz::text_of(data, size);
  const auto url = Url::parse(text);
  if (url) check_parsed(*url);
  const auto limited = Url::parse_limited(text);
  FUZZ_CHECK(limited.has_value() == (url && text.size() <= quvo::platform::kUrlLengthLimit &&
                                     url->href().size() <= quvo::platform::kUrlLengthLimit));
  if (limited) FUZZ_CHECK(limited->href() == url->href());
  static const Url base = *Url::parse("https://user:pw@h.example:8080/a/b/c?q=1#frag");
  if (const auto relative = Url::parse(text, &base)) check_parsed(*relative);
  return 0;
}
