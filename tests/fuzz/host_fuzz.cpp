// Domain to ASCII (UTS #46 through ICU), lenient and strict. Properties: an answer is lower-case
// ASCII; the strict answer, when there is one, equals the lenient one.
#include "fuzz_check.h"
#include "platform/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view domain = quvo::fuzz::text_of(data, size);
  const auto lenient = quvo::platform::domain_to_ascii(domain, false);
  const auto strict = quvo::platform::domain_to_ascii(domain, true);
  for (const auto* answer : {&lenient, &strict}) {
    if (!*answer) continue;
    for (const char c : **answer) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'));
  }
  if (strict) FUZZ_CHECK(lenient && *lenient == *strict);
  return 0;
}
