#pragma once
// File exchange with the disk: picked files, save targets, name cleaning.
#include <filesystem>
#include <vector>

namespace quvo {

// A set of paths compared component by component: repeated and trailing separators and inner "."
// names do not count; ".." and letter case do.
class PathSet {
 public:
  void insert(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;
  std::size_t size() const { return paths_.size(); }

 private:
  std::vector<std::filesystem::path> paths_;
};

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quvo
