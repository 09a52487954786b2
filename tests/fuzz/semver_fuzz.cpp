// Semantic versions: two texts, one per line. Properties: an accepted version prints as the text it
// was read from; the order of precedence is antisymmetric and agrees with equality.
#include "fuzz_check.h"
#include "platform/update/semver.h"

using quvo::platform::SemVer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = quvo::fuzz::text_of(data, size);
  const std::string_view first = quvo::fuzz::take_part(rest);
  const auto a = SemVer::parse(first);
  const auto b = SemVer::parse(rest);
  if (a) FUZZ_CHECK(a->text() == first);
  if (b) FUZZ_CHECK(b->text() == rest);
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    FUZZ_CHECK((ab == 0) == (*a == *b));
  }
  return 0;
}
