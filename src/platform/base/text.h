#pragma once
// Small text helpers shared by every layer.
#include <string>
#include <string_view>
#include <vector>

namespace quvo::platform {

// ASCII letters lowered; every other byte kept (no locale, so UTF-8 passes through unchanged).
std::string ascii_lower(std::string_view text);

// Equal when lowered as ascii_lower does.
bool ascii_iequal(std::string_view a, std::string_view b);

// The lines of `text`: split on "\n", a "\r" before it dropped; a final newline ends the last line
// rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace quvo::platform
