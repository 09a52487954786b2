#include "platform/base/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/io_error.h"
#include "platform/base/regular_file.h"

namespace quvo::platform {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(folder.string() + ": " + os_error_text(errno));
  // A link put in the folder's place (to ~/Documents, say) is refused: narrowing through it would
  // lock the user out of the folder it names, and what we keep here would land there.
  struct stat entry {};
  if (::lstat(folder.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))
    return std::unexpected(folder.string() + ": a symbolic link, not a folder");
  const auto dir = open_folder_no_follow(folder);
  if (!dir)
    return std::unexpected(folder.string() + ": " +
                           (dir.error() == ENOTDIR ? std::string("not a folder") : os_error_text(dir.error())));
  struct stat info {};
  int error = ::fstat(*dir, &info) != 0 ? errno : 0;
  // Another user's folder is left alone; the caller reads it as it would any other.
  if (error == 0 && (info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::fchmod(*dir, 0700) != 0) error = errno;
  ::close(*dir);
  if (error != 0) return std::unexpected(folder.string() + ": " + os_error_text(error));
  return {};
}

}  // namespace quvo::platform
