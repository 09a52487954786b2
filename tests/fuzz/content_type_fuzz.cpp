// The content type of a served file from its bytes and path (the first line is the path).
// Property: the answer is a non-empty MIME type ("type/subtype", possibly with parameters).
#include "fuzz_check.h"
#include "platform/app/content_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = quvo::fuzz::text_of(data, size);
  const std::string_view path = quvo::fuzz::take_part(rest);
  const std::string type = quvo::platform::content_type_for(rest, path);
  FUZZ_CHECK(type.find('/') != std::string::npos && type.front() != '/');
  return 0;
}
