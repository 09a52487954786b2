#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/temp_folder.h"

namespace quvo::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quvo-") : folder_(make(std::filesystem::temp_directory_path(), prefix)) {}
  TempDir(const std::filesystem::path& parent, std::string_view prefix) : folder_(make(parent, prefix)) {}

  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return folder_ / name; }
  // Writes `bytes` to `name` inside the folder, creating parent folders.
  void write(std::string_view name, std::string_view bytes) const {
    const auto file = folder_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

 private:
  static platform::TempFolder make(const std::filesystem::path& parent, std::string_view prefix) {
    auto folder = platform::TempFolder::make(parent, prefix);
    if (!folder) throw std::system_error(folder.error(), std::generic_category(), "cannot make a test folder");
    return std::move(*folder);
  }

  platform::TempFolder folder_;
};

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quvo::test
