#pragma once
// A private folder for one piece of work, removed with everything in it when its owner ends.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace quvo::platform {

class TempFolder {
 public:
  // Makes "<parent>/<prefix>XXXXXX" with mode 0700 (mkdtemp), so no other user can enter it or guess
  // its name; the failure is the errno of the attempt.
  static std::expected<TempFolder, int> make(const std::filesystem::path& parent, std::string_view prefix);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;

  std::filesystem::path path_;
};

}  // namespace quvo::platform
