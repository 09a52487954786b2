#pragma once
// UTF-8 checks and lossy decoding.
#include <cstddef>
#include <string>
#include <string_view>

namespace quvo::platform {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// `bytes` with every maximal subpart of an ill-formed sequence replaced by one U+FFFD, the
// substitution the Unicode standard recommends and the WHATWG encoding standard requires; so a
// truncated three-byte sequence becomes one U+FFFD, and a stray continuation byte another.
std::string utf8_lossy(std::string_view bytes);

// `text` without Unicode white space (code points with the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// True when `text` neither begins nor ends with Unicode white space and holds no control character
// (C0, DEL or C1): a name that survives being printed one per line and read back trimmed.
bool is_clean_name(std::string_view text);

// The first `count` Unicode scalar values of valid UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace quvo::platform
