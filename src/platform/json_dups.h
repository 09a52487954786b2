#pragma once
// Repeated keys in JSON text. The JSON library keeps the last of two equal keys without a word, so a
// reader that must refuse them (a record with fixed fields) looks at the text first.
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform {

struct JsonDuplicate {
  std::string object;  // JSON pointer of the object holding the key ("" for the top level)
  std::string key;     // the repeated key
};

// Every repeated key of every object in `text`, in the order of their second occurrence. Text that
// is not JSON gives the repeats found before the error.
std::vector<JsonDuplicate> json_duplicate_keys(std::string_view text);

}  // namespace quvo::platform
