// The UTF-8 helpers. Properties: lossy decoding gives valid UTF-8, leaves valid text unchanged and is
// idempotent; trimming gives a slice; the first characters of valid text are a valid prefix.
#include "fuzz_check.h"
#include "platform/base/utf8.h"

using namespace quvo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = quvo::fuzz::text_of(data, size);
  const bool valid = utf8_valid(bytes);
  const std::string lossy = utf8_lossy(bytes);
  FUZZ_CHECK(utf8_valid(lossy));
  FUZZ_CHECK(!valid || lossy == bytes);
  FUZZ_CHECK(utf8_lossy(lossy) == lossy);
  const std::string_view trimmed = trim_white_space(lossy);
  FUZZ_CHECK(trimmed.data() >= lossy.data() && trimmed.data() + trimmed.size() <= lossy.data() + lossy.size());
  FUZZ_CHECK(utf8_valid(trimmed));
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed);
  const std::size_t count = size ? data[0] : 0;
  const std::string_view first = first_chars(lossy, count);
  FUZZ_CHECK(lossy.starts_with(first) && utf8_valid(first));
  return 0;
}
