#include "files.h"

#include <algorithm>

namespace quvo {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // std::filesystem::path compares element-wise and ignores repeated separators; inner "." and
  // trailing separators are dropped here so that they do not count either.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || (s == "." && !first)) { first = false; continue; }
      out.push_back(std::move(s));
      first = false;
    }
    return out;
  };
  return components(a) == components(b);
}

void PathSet::insert(const std::filesystem::path& path) {
  if (!contains(path)) paths_.push_back(path);
}

bool PathSet::contains(const std::filesystem::path& path) const {
  return std::any_of(paths_.begin(), paths_.end(), [&](const auto& p) { return same_path(p, path); });
}

}  // namespace quvo
