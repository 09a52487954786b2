/*
 * Lowers and compares ASCII letters byte by byte, keeping every other byte unchanged.
 */
#include "platform/text.h"

namespace quvo::platform {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Inputs of different byte lengths never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace quvo::platform
