/*
 * Reads a whole small file. It opens the file without blocking, checks with fstat that it is
 * regular and within the limit, then reads in 16 KiB chunks until read returns zero. from_errno
 * sorts error numbers into Missing, NotRegular and Io.
 */
#include "platform/base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/unique_fd.h"

namespace quvo::platform {

namespace {

FileReadError from_errno(int e) {
  if (e == ENOENT || e == ENOTDIR) return {FileReadError::Kind::Missing, e};
  // ELOOP is what open with O_NOFOLLOW gives when the path names a symbolic link, so a refused
  // link counts as not regular.
  if (e == ELOOP) return {FileReadError::Kind::NotRegular, e};
  return {FileReadError::Kind::Io, e};
}

}  // namespace

std::expected<std::string, FileReadError> read_small_file(const std::filesystem::path& path, size_t max_bytes,
                                                          bool no_follow) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (no_follow) flags |= O_NOFOLLOW;
  UniqueFd file(::open(path.c_str(), flags));
  if (!file.valid()) return std::unexpected(from_errno(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileReadError{FileReadError::Kind::NotRegular, 0});
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0});

  std::string data;
  data.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes) + 1);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    if (n == 0) break;
    // The size is checked again while reading because the file may grow after fstat; e.g. with a
    // limit of 100 and 90 bytes read, a further 16 bytes are refused.
    if (data.size() + static_cast<size_t>(n) > max_bytes)
      return std::unexpected(FileReadError{FileReadError::Kind::TooLarge, 0});
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace quvo::platform
