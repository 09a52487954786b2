/*
 * Creates a uniquely named folder with mkdtemp and ties its removal to the one TempFolder that
 * holds the path. A move hands the path over and leaves the source empty, so the source's later
 * remove does nothing.
 */
#include "platform/base/temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace quvo::platform {

std::expected<TempFolder, int> TempFolder::make(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(errno);
  return TempFolder(std::filesystem::path(std::move(pattern)));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // The folder this object already owns is deleted before it takes over the other's.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempFolder::remove() noexcept {
  if (path_.empty()) return;
  // What cannot be removed stays behind; there is no one left to tell.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace quvo::platform
