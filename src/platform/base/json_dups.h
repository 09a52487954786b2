#pragma once
// Repeated keys in JSON text, found before (or instead of) parsing it. The JSON library keeps the
// last of two equal keys without a word, so a reader that must refuse them (a record with fixed
// fields) looks at the text first. The depth and width scans stand in json_width.h.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json_width.h"

namespace quvo::platform {

struct JsonDuplicate {
  std::string object;  // JSON pointer of the object holding the key ("" for the top level)
  std::string key;     // the repeated key
};

// Every repeated key of every object in `text`, in the order of their second occurrence. Text that
// is not JSON gives the repeats found before the error. The answer is bounded by the text: once its
// pointers and keys hold as many bytes as the text, the scan ends and later repeats are left out
// (each pointer repeats its object's whole path, so a deep object with many repeats would otherwise
// answer with the square of the text). Memory grows with the text, not with the square of its
// nesting.
std::vector<JsonDuplicate> json_duplicate_keys(std::string_view text);

// The first repeated key of the one object at `pointer` ("" for the top level, "/server" for the
// member "server" of the top-level object); no other object's keys are kept, and the scan ends with
// that object. None when it holds no repeat or does not exist.
std::optional<std::string> json_repeated_key_at(std::string_view text, std::string_view pointer);

}  // namespace quvo::platform
