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

// ASCII white space as HTTP and the C locale count it: space, tab, LF, VT, FF and CR.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the characters of `chars` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view chars = kAsciiWhiteSpace);

// The value of an ASCII hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char c);

// "%XY" (two hexadecimal digits) becomes the byte XY; every other byte, a malformed "%" sequence
// and "+" among them, stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// The lines of `text`: split on "\n", a "\r" before it dropped; a final newline ends the last line
// rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text);

}  // namespace quvo::platform
