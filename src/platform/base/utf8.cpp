/*
 * Checks, repairs, trims and cuts UTF-8 text, all built on sequence_length, which checks a
 * sequence's lead byte and continuation bytes. utf8_valid and utf8_lossy walk the text by its
 * results, and lossy output swaps each ill-formed maximal subpart for U+FFFD. decode_at turns a
 * well-formed sequence into its code point, so trim_white_space can test either end against the
 * Unicode White_Space list; is_clean_name and first_chars work on bytes directly.
 */
#include "platform/base/utf8.h"

#include <cstdint>

namespace quvo::platform {

namespace {

// Length of the well-formed sequence at `i`, or 0 when the bytes there start an ill-formed one; in
// that case `*bad` is the length of its maximal subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte's range is narrowed. E0 needs A0 or more (no overlong three-byte forms),
  // ED stops at 9F (no surrogates), F0 needs 90 or more (no overlong four-byte forms), and F4
  // stops at 8F (nothing past U+10FFFF). Lead bytes C0, C1 and F5 to FF are refused.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // On truncation, bad counts the bytes present: "\xE2\x82" at the end gives bad 2, so both
    // bytes become one U+FFFD.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The failing byte is excluded from bad and is read again as a new start. For "\xE2\x41", bad
    // is 1 and the 'A' survives.
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view s) {
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = sequence_length(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    const size_t n = sequence_length(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence at `i` and its length, or length 0.
uint32_t decode_at(std::string_view s, size_t i, size_t* length) {
  size_t bad = 0;
  *length = sequence_length(s, i, &bad);
  if (*length == 0) return 0;
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (*length == 1) return b0;
  // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // "\xC2\xA0" gives (0x02 << 6) | 0x20 = 0xA0, the no-break space.
  uint32_t c = b0 & (0xFF >> (*length + 1));
  for (size_t k = 1; k < *length; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    const uint32_t c = decode_at(s, 0, &n);
    if (n == 0 || !is_white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const uint32_t c = decode_at(s, start, &n);
    // The length must reach exactly to the end; otherwise the step-back landed in a sequence that
    // ends elsewhere, and trimming stops, as it does at any ill-formed tail.
    if (n == 0 || start + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool is_clean_name(std::string_view text) {
  if (trim_white_space(text).size() != text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C1 controls are U+0080 to U+009F, written 0xC2 0x80 to 0xC2 0x9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) < 0xA0) return false;
  }
  return true;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // A lead byte and the continuation bytes after it count as one character. For "héllo" with count
  // 2, i ends at 3 and the result is "hé".
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace quvo::platform
