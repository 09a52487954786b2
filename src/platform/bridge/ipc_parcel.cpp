/*
 * Makes and reads parcels. `make_parcel` copies an answer into a shared-memory file and seals it,
 * and `parcel_bytes` reads a parcel back by offset. `Parcel` owns one descriptor and closes it.
 * The parcel life is a process-wide value read when a parcel is made, and `bridge_extension_dir`
 * finds the web-process part's folder.
 */
#include "platform/bridge/ipc_parcel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/base/io_error.h"

#ifndef BRIDGE_EXTENSION_FOLDER
// The build may name a different folder; "bridge" is the default.
#define BRIDGE_EXTENSION_FOLDER "bridge"
#endif

namespace quvo::platform {

namespace {
// An atomic count of milliseconds lets tests set the life while other threads read it, without a
// lock. It starts at 10000.
std::atomic<std::chrono::milliseconds::rep> g_parcel_life{kParcelLife.count()};
}  // namespace

std::chrono::milliseconds parcel_life() { return std::chrono::milliseconds(g_parcel_life.load()); }
void set_parcel_life(std::chrono::milliseconds life) { g_parcel_life.store(life.count()); }

// The source is left at -1, so only one Parcel ever closes the descriptor; a self-move changes
// nothing.
Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Parcel::~Parcel() {
  if (fd_ >= 0) close(fd_);
}

std::expected<Parcel, std::string> make_parcel(std::string_view bytes) {
  // Sealing must be allowed when the file is created, or the seals added below would fail.
  const int fd = memfd_create("bridge-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  Parcel parcel(fd, bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is reported as EIO; on any failure the Parcel's destructor closes the
    // file.
    if (n <= 0) return std::unexpected(std::string("writing the answer: ") + std::strerror(n < 0 ? errno : EIO));
    at += static_cast<std::size_t>(n);
  }
  // The web process receives the same file: sealed, it can neither change nor resize what the host sent.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return std::unexpected(std::string("sealing the answer: ") + std::strerror(errno));
  return parcel;
}

std::expected<std::string, std::string> parcel_bytes(const Parcel& parcel) {
  std::string bytes;
  const auto size = static_cast<std::size_t>(parcel.size());
  // The string is only sized here, since pread fills every byte or the string is thrown away.
  bytes.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  std::size_t at = 0;
  while (at < bytes.size()) {
    // pread reads by offset, so the file position, left at the end by `make_parcel`'s writes, does
    // not matter.
    const ssize_t n = pread(parcel.fd(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::unexpected(std::string(kParcelShrankText));
    if (n < 0) return std::unexpected(io_error_kind_text(errno));
    at += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string bridge_extension_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  const auto dir = exe.parent_path();
  // For a program at /opt/x/bin/prog, this looks at /opt/x/bin/lib/bridge and then
  // /opt/x/lib/bridge; a check that fails counts as absent.
  for (const auto& base : {dir, dir.parent_path()})
    if (const auto candidate = base / "lib" / BRIDGE_EXTENSION_FOLDER; std::filesystem::is_directory(candidate, ec))
      return candidate.string();
  return {};
}

}  // namespace quvo::platform
