#include "platform/base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/io_error.h"

namespace quvo::platform {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(folder.string() + ": " + os_error_text(errno));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return std::unexpected(folder.string() + ": " + os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(folder.string() + ": not a folder");
  // Another user's folder is left alone; the caller reads it as it would any other.
  if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(folder.string() + ": " + os_error_text(errno));
  return {};
}

}  // namespace quvo::platform
