#pragma once
// Small text helpers shared by every layer.
#include <string>
#include <string_view>

namespace quvo::platform {

// ASCII letters lowered; every other byte kept (no locale, so UTF-8 passes through unchanged).
std::string ascii_lower(std::string_view text);

// Equal when lowered as ascii_lower does.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace quvo::platform
