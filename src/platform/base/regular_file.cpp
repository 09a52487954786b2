#include "platform/base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quvo::platform {

namespace {

// O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of holding the caller, and one with a
// reader is refused below. No O_TRUNC here: the file is emptied only once it is known to be ours.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::expected<int, int> checked(int fd, WriteMode mode) {
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = ENXIO;
  // A second name for the file means another process linked one of the user's files here; writing
  // it would change that file.
  else if (st.st_nlink > 1) error = EMLINK;
  else if (mode == WriteMode::Append && ::lseek(fd, 0, SEEK_END) < 0) error = errno;
  else if (mode == WriteMode::Replace && ::ftruncate(fd, 0) != 0) error = errno;
  if (error != 0) {
    ::close(fd);
    return std::unexpected(error);
  }
  // Once it is known to be a file, the descriptor is an ordinary one for whoever writes to it (a
  // child given it as its output among them).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int append_flag(WriteMode mode) { return mode == WriteMode::Append ? O_APPEND : 0; }

}  // namespace

std::expected<int, int> open_regular_for_write(const std::filesystem::path& path, WriteMode mode, mode_t perms) {
  return checked(::open(path.c_str(), kWriteFlags | append_flag(mode), perms), mode);
}

std::expected<int, int> open_folder_no_follow(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

std::expected<int, int> open_regular_for_write_in(const std::filesystem::path& folder, std::string_view name,
                                                  WriteMode mode, mode_t perms) {
  const auto dir = open_folder_no_follow(folder);
  if (!dir) return std::unexpected(dir.error());
  const std::string file(name);
  const int fd = ::openat(*dir, file.c_str(), kWriteFlags | append_flag(mode), perms);
  const int open_error = errno;
  ::close(*dir);
  errno = open_error;
  return checked(fd, mode);
}

std::expected<void, int> write_regular_file(const std::filesystem::path& path, std::string_view bytes, mode_t perms) {
  const auto fd = open_regular_for_write(path, WriteMode::Replace, perms);
  if (!fd) return std::unexpected(fd.error());
  int error = 0;
  while (!bytes.empty()) {
    const ssize_t n = ::write(*fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(*fd) != 0 && error == 0) error = errno;
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace quvo::platform
