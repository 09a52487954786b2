// The scans made before parsing (repeated keys, nesting depth) against the parser itself.
// Properties: the repeats' answer stays bounded by the text; the top-level repeat agrees between
// the full scan and the scan of one object; without repeats (which the parsed value no longer
// shows), the depth scan agrees with the parsed value's depth; text with a NUL never parses.
#include <algorithm>

#include "fuzz_check.h"
#include "platform/base/json.h"
#include "platform/base/json_dups.h"

using quvo::Json;

namespace {

std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = quvo::fuzz::text_of(data, size);
  const auto all = quvo::platform::json_duplicate_keys(text);
  std::size_t bytes = 0, largest = 0;
  for (const auto& d : all) {
    bytes += d.object.size() + d.key.size();
    largest = std::max(largest, d.object.size() + d.key.size());
  }
  FUZZ_CHECK(bytes <= text.size() + largest);

  const auto top = quvo::platform::json_repeated_key_at(text, "");
  const auto first_top = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.object.empty(); });
  if (first_top != all.end()) FUZZ_CHECK(top == first_top->key);
  if (bytes < text.size()) FUZZ_CHECK(top.has_value() == (first_top != all.end()));

  if (quvo::json_text_has_nul(text)) {
    FUZZ_CHECK(quvo::parse_json(text).is_discarded());
    return 0;
  }
  const Json parsed = quvo::parse_json(text);
  if (parsed.is_discarded() || !all.empty()) return 0;
  const std::size_t depth = depth_of(parsed);
  FUZZ_CHECK(quvo::platform::json_depth_at_most(text, depth));
  if (depth > 0) FUZZ_CHECK(!quvo::platform::json_depth_at_most(text, depth - 1));
  return 0;
}
