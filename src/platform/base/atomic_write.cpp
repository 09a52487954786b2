/*
 * Replaces a file whole: bytes go to a fresh 0600 temporary beside the target, and rename swaps it
 * in, so readers see either the old content or the new. write_file_atomic names the temporary from
 * the process id and a counter for this process. replace_through writes, optionally syncs, closes
 * and renames, removes the temporary on any failure, and returns the errno of the step that failed
 * first.
 */
#include "platform/base/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quvo {

namespace {

// Together with the pid, gives each call in this process its own temporary name, even across
// threads.
std::atomic<unsigned long long> g_temp_counter{0};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// write may take fewer bytes than asked, so the loop resumes where it stopped, retries on EINTR,
// and turns a zero-byte write into EIO so the caller's errno has a cause.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, long pid, unsigned long long counter) {
  const std::string name = target.filename().string();
  const size_t dot = name.rfind('.');
  // Only the last extension is dropped, and a leading dot is not one: "state.json" with pid 42 and
  // counter 3 becomes "state.tmp42-3", and ".hidden" becomes ".hidden.tmp42-3".
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return target.parent_path() / (stem + ".tmp" + std::to_string(pid) + "-" + std::to_string(counter));
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const auto temp = atomic_temp_path(target, static_cast<long>(::getpid()), g_temp_counter.fetch_add(1));
  return replace_through(temp, target, bytes, false);
}

std::expected<void, std::error_code> replace_through(const std::filesystem::path& temp,
                                                     const std::filesystem::path& target, std::string_view bytes,
                                                     bool synced) {
  // A leftover of an earlier process with the same id may hold another mode; start afresh so the
  // file is created 0600 by this call.
  ::unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW refuses a name that reappeared or is a link after the unlink, instead
  // of writing through it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  ::fchmod(fd, 0600);  // the umask may have taken more away; a failure here changes nothing that matters
  const bool written = write_all(fd, bytes) && (!synced || ::fsync(fd) == 0);
  // errno is saved before close can overwrite it, so a failed write reports its own error rather
  // than close's.
  const auto write_error = last_error();
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    const auto error = written ? last_error() : write_error;
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // The temporary sits in the target's folder, so rename replaces the target in one step; without
  // synced, the data may not yet be on disk when it does.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const auto error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, std::error_code> write_pretty_json(const std::filesystem::path& target, const Json& value) {
  std::string text;
  try {
    // Two-space indentation, for a file meant to be read by people.
    text = value.dump(2);
  } catch (const Json::exception&) {
    text.clear();
  }
  return write_file_atomic(target, text);
}

}  // namespace quvo
