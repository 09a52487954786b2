#include "node/file_cache.h"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace quvo {

namespace {

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_size, st.st_mtim, st.st_ctim};
}

struct Entry {
  Stamp stamp;
  std::optional<std::string> value;
};

// Few homes are ever asked about; the bound only keeps a process that asks about many from growing.
constexpr size_t kMaxEntries = 64;

std::mutex cache_mutex;
std::unordered_map<std::string, Entry>& cache() {
  static auto* entries = new std::unordered_map<std::string, Entry>();
  return *entries;
}

}  // namespace

std::optional<std::string> read_if_changed(const std::filesystem::path& path,
                                           const std::function<std::optional<std::string>()>& read) {
  const auto before = stamp_of(path);
  if (!before) {
    std::lock_guard lock(cache_mutex);
    cache().erase(path.native());
    return std::nullopt;
  }
  {
    std::lock_guard lock(cache_mutex);
    const auto it = cache().find(path.native());
    if (it != cache().end() && it->second.stamp == *before) return it->second.value;
  }
  auto value = read();
  // Kept only when the file did not change while it was read, so the stamp is that of the text.
  if (const auto after = stamp_of(path); after && *after == *before) {
    std::lock_guard lock(cache_mutex);
    auto& entries = cache();
    if (entries.size() >= kMaxEntries && !entries.contains(path.native())) entries.clear();
    entries[path.native()] = Entry{*before, value};
  }
  return value;
}

}  // namespace quvo
