#include "platform/base/json_width.h"

#include <cstdint>
#include <vector>

namespace quvo::platform {

namespace {

// Hands `visit` each character of `text` that stands outside a string, until it answers false;
// answers whether the whole text was seen.
template <class Visit>
bool visit_outside_strings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (!visit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool json_depth_at_most(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  return visit_outside_strings(text, [&](char c) {
    if (c == '[' || c == '{') return ++depth <= limit;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return true;
  });
}

bool json_members_at_most(std::string_view text, std::size_t limit) {
  // One count per open container; arrays keep none. A member is counted at its ':', which outside a
  // string only ever follows an object's key.
  constexpr std::size_t kArray = SIZE_MAX;
  std::vector<std::size_t> open;
  return visit_outside_strings(text, [&](char c) {
    switch (c) {
      case '{': open.push_back(0); break;
      case '[': open.push_back(kArray); break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        if (!open.empty() && open.back() != kArray && ++open.back() > limit) return false;
        break;
      default: break;
    }
    return true;
  });
}

bool json_members_in_all_at_most(std::string_view text, std::size_t limit) {
  // Outside a string, every ':' follows an object's key.
  std::size_t members = 0;
  return visit_outside_strings(text, [&](char c) { return c != ':' || ++members <= limit; });
}

}  // namespace quvo::platform
