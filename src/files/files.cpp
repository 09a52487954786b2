#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

#include <glib.h>

#include "core/state.h"
#include "platform/base/gobject_ptr.h"
#include "platform/base/io_error.h"
#include "platform/base/runtime.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"
#include "platform/desktop/dialogs.h"

namespace quvo {
namespace {

// The save targets: process-wide, never destroyed (detached workers may use them at exit).
struct SaveTarget {
  std::filesystem::path path;
  std::optional<FileIdentity> identity;  // none: nothing was there when it was chosen
};
struct SaveTargets {
  std::mutex mutex;
  std::deque<SaveTarget> paths;
};
SaveTargets& save_targets() {
  static auto* targets = new SaveTargets;
  return *targets;
}

// A local path for a dialog entry: paths as they are, file URLs of this machine as their path.
std::optional<std::filesystem::path> local_path(const std::string& entry) {
  if (entry.starts_with('/')) return std::filesystem::path(entry);
  char* host_text = nullptr;
  const platform::GCharPtr path(g_filename_from_uri(entry.c_str(), &host_text, nullptr));
  const platform::GCharPtr host(host_text);
  if (path && (!host || !*host || std::string_view(host.get()) == "localhost"))
    return std::filesystem::path(path.get());
  return std::nullopt;
}

std::string job_failure_text(const platform::JobFailure& failure) { return failure.text(); }

// Header values the way HTTP carries text: tab and the visible ASCII characters with the space.
bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

std::string name_of(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "/" || name == "..") return "file";
  return platform::utf8_lossy(name);
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // std::filesystem::path compares element-wise and ignores repeated separators; inner "." and
  // trailing separators are dropped here so that they do not count either.
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      std::string s = part.string();
      if (s.empty() || (s == "." && !first)) {
        first = false;
        continue;
      }
      out.push_back(std::move(s));
      first = false;
    }
    return out;
  };
  return components(a) == components(b);
}

std::optional<FileIdentity> identity_of(const std::filesystem::path& path, bool follow_link) {
  struct stat info {};
  if ((follow_link ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

void PathSet::insert(const std::filesystem::path& path, FileIdentity identity) {
  for (auto& [p, id] : entries_)
    if (same_path(p, path)) {
      id = identity;
      return;
    }
  entries_.emplace_back(path, identity);
}

void PathSet::insert(const std::filesystem::path& path) {
  if (auto identity = identity_of(path, /*follow_link=*/true)) insert(path, *identity);
}

std::optional<FileIdentity> PathSet::find(const std::filesystem::path& path) const {
  for (const auto& [p, id] : entries_)
    if (same_path(p, path)) return id;
  return std::nullopt;
}

std::vector<std::filesystem::path> pick_files_dialog(platform::App&, const std::vector<std::string>& extensions,
                                                     bool multiple) {
  platform::OpenFileOptions options;
  options.title = kPickDialogTitle;
  options.multiple = multiple;
  if (!extensions.empty()) options.filters.push_back({"Files", extensions});
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : platform::open_file_dialog(options)) {
    if (auto path = local_path(entry)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::optional<std::filesystem::path> save_file_dialog(const std::string& default_name) {
  auto entry = platform::save_file_dialog({.title = "", .default_name = default_name});
  if (!entry) return std::nullopt;
  return local_path(*entry);
}

std::expected<platform::Parcel, std::string> read_picked_file(const std::filesystem::path& path,
                                                              const FileIdentity& chosen) {
  // Opened once and checked by what was opened: a path since swapped for a link, a pipe or another
  // file is refused, and a pipe cannot hold the thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::io_error_kind_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(platform::io_error_kind_text(error));
  }
  if (S_ISDIR(info.st_mode) || !S_ISREG(info.st_mode) || FileIdentity{info.st_dev, info.st_ino} != chosen) {
    ::close(fd);
    return std::unexpected(S_ISDIR(info.st_mode) ? platform::io_error_kind_text(EISDIR) : std::string(kReplacedText));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kReadPickedLimit) {
    ::close(fd);
    return std::unexpected("That file is larger than 64 MB.");
  }
  // The descriptor itself is the answer: the web process reads the checked file through it, read-only,
  // straight into the page's buffer, and never more than the size checked here, even if it grew since.
  return platform::Parcel(fd, static_cast<std::uint64_t>(info.st_size));
}

std::expected<Json, std::string> pick_files(platform::App& app, AppState& state, const std::vector<std::string>& accept,
                                            bool multiple) {
  const auto extensions = extensions_for_accept(accept);
  auto chosen = platform::block_on<std::vector<std::filesystem::path>>(
      [&] { return pick_files_dialog(app, extensions, multiple); });
  if (!chosen) return std::unexpected(job_failure_text(chosen.error()));

  Json picked = Json::array();
  std::lock_guard lock(state.picked_files.mutex);
  for (const auto& path : *chosen) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Json meta = Json::object();
    meta["path"] = platform::utf8_lossy(path.native());
    meta["name"] = name_of(path);
    meta["size"] = static_cast<std::uint64_t>(info.st_size);
    meta["mime"] = mime_for_extension(path);
    picked.push_back(std::move(meta));
    state.picked_files.value.insert(path, FileIdentity{info.st_dev, info.st_ino});
  }
  return picked;
}

std::expected<platform::Parcel, std::string> read_picked_parcel(AppState& state, const std::string& path) {
  std::optional<FileIdentity> chosen;
  {
    std::lock_guard lock(state.picked_files.mutex);
    chosen = state.picked_files.value.find(path);
  }
  if (!chosen) return std::unexpected("That file was not chosen in this window.");
  auto parcel =
      platform::block_on<std::expected<platform::Parcel, std::string>>([&] { return read_picked_file(path, *chosen); });
  if (!parcel) return std::unexpected(job_failure_text(parcel.error()));
  return std::move(*parcel);
}

std::expected<std::string, std::string> read_picked(AppState& state, const std::string& path) {
  auto parcel = read_picked_parcel(state, path);
  if (!parcel) return std::unexpected(parcel.error());
  return platform::parcel_bytes(*parcel);
}

std::expected<std::optional<std::string>, std::string> save_file_target(const std::string& name) {
  const std::string default_name = sanitize_file_name(name);
  auto chosen =
      platform::block_on<std::optional<std::filesystem::path>>([&] { return save_file_dialog(default_name); });
  if (!chosen) return std::unexpected(job_failure_text(chosen.error()));
  if (!*chosen) return std::optional<std::string>();
  record_save_target(**chosen);
  return std::optional<std::string>(platform::utf8_lossy((*chosen)->native()));
}

void record_save_target(const std::filesystem::path& path) {
  auto& targets = save_targets();
  std::lock_guard lock(targets.mutex);
  auto identity = identity_of(path, /*follow_link=*/false);
  while (targets.paths.size() >= kMaxSaveTargets) targets.paths.pop_front();
  targets.paths.push_back({path, identity});
}

std::vector<std::filesystem::path> save_targets_snapshot() {
  auto& targets = save_targets();
  std::lock_guard lock(targets.mutex);
  std::vector<std::filesystem::path> out;
  for (const auto& target : targets.paths) out.push_back(target.path);
  return out;
}

namespace {

// The target opened for writing, when it is still what was chosen. A new file where there was none
// is written in place; the same regular file is written through a sibling (`staged`) that replaces
// it only once every byte is there, so a save that stops half-way keeps the old contents. Never
// follows a link, never waits on a pipe.
struct OpenedTarget {
  int fd = -1;
  bool created = false;
  std::filesystem::path staged;
};

// A new sibling of `path` for its next contents, with the mode of the file it replaces.
std::expected<OpenedTarget, std::string> open_sibling(const std::filesystem::path& path, mode_t mode) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path staged =
        path.parent_path() / ("." + path.filename().string() + ".part-" + std::to_string(g_random_int()));
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(platform::io_error_kind_text(errno));
    if (::fchmod(fd, mode) != 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(staged.c_str());
      return std::unexpected(platform::io_error_kind_text(error));
    }
    return OpenedTarget{fd, false, staged};
  }
  return std::unexpected(platform::io_error_kind_text(EEXIST));
}

std::expected<OpenedTarget, std::string> open_save_target(const SaveTarget& target) {
  constexpr int kFlags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  if (target.identity) {
    const int fd = ::open(target.path.c_str(), kFlags);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
          FileIdentity{info.st_dev, info.st_ino} != *target.identity) {
        const bool regular = S_ISREG(info.st_mode);
        ::close(fd);
        return std::unexpected(regular ? kReplacedText : kNotRegularText);
      }
      ::close(fd);
      return open_sibling(target.path, info.st_mode & 07777);
    }
    if (errno == ENXIO) return std::unexpected(kNotRegularText);  // a pipe nobody reads
    if (errno == ELOOP) return std::unexpected(kReplacedText);    // now a link
    if (errno != ENOENT) return std::unexpected(platform::io_error_kind_text(errno));
    // The chosen file is gone: the file the user asked for is written anew.
  }
  const int fd = ::open(target.path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return OpenedTarget{fd, true, {}};
  if (errno == EEXIST) return std::unexpected(kReplacedText);  // something appeared in its place
  return std::unexpected(platform::io_error_kind_text(errno));
}

std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return platform::io_error_kind_text(errno);
    if (put == 0) return std::string(platform::kWriteZeroText);
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, std::string> save_file(const std::shared_ptr<platform::ByteReader>& body,
                                           const std::optional<std::string>& x_save_path) {
  if (!body) return std::unexpected("Expected raw bytes.");
  if (body->length() > kSaveFileLimit) return std::unexpected("That file is too large to save from here (limit 1 GB).");
  if (!x_save_path || !is_visible_ascii(*x_save_path)) return std::unexpected("No save location.");
  const std::string decoded = platform::percent_decode(*x_save_path);
  if (!platform::utf8_valid(decoded)) return std::unexpected("Bad save location.");
  SaveTarget target;
  {
    auto& targets = save_targets();
    std::lock_guard lock(targets.mutex);
    const std::filesystem::path wanted(decoded);
    const auto found = std::find_if(targets.paths.begin(), targets.paths.end(),
                                    [&](const auto& t) { return same_path(t.path, wanted); });
    if (found == targets.paths.end()) return std::unexpected("That location was not chosen in the save dialog.");
    // Used up before the write, so that two calls can never both write to it.
    target = std::move(*found);
    targets.paths.erase(found);
  }
  auto opened = open_save_target(target);
  if (!opened) return std::unexpected(opened.error());
  std::optional<std::string> failure;
  for (;;) {
    auto piece = body->next();
    if (!piece) {
      failure = piece.error();
      break;
    }
    if (piece->empty()) break;
    if ((failure = write_all(opened->fd, *piece))) break;
  }
  // The old contents are replaced only by contents that reached the disk.
  if (!failure && !opened->staged.empty() && ::fdatasync(opened->fd) != 0)
    failure = platform::io_error_kind_text(errno);
  if (::close(opened->fd) != 0 && !failure) failure = platform::io_error_kind_text(errno);
  if (!failure && !opened->staged.empty() && ::rename(opened->staged.c_str(), target.path.c_str()) != 0)
    failure = platform::io_error_kind_text(errno);
  if (failure) {
    // A file this call created holds only part of the body: it goes, and the file chosen stays.
    if (opened->created) ::unlink(target.path.c_str());
    if (!opened->staged.empty()) ::unlink(opened->staged.c_str());
    return std::unexpected(*failure);
  }
  return true;
}

}  // namespace quvo
