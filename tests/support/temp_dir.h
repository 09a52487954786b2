#pragma once
// A fresh folder for one test, removed with everything in it at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/huge_pages.h"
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

// The whole content of a file ("" when it cannot be opened). A large file is read into one block of
// its size in huge pages: faulting fresh memory in page by page costs more than the copy itself.
inline std::string file_text(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const auto read_some = [fd](char* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd, data, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  struct stat info {};
  const std::size_t size =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
  out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    platform::advise_huge_pages(data, n);
    std::size_t at = 0;
    for (ssize_t got; at < n && (got = read_some(data + at, n - at)) > 0;) at += static_cast<std::size_t>(got);
    return at;
  });
  // Files whose size says nothing (those of /proc) or that grew meanwhile.
  char buffer[65536];
  for (ssize_t got; (got = read_some(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return out;
}

}  // namespace quvo::test
