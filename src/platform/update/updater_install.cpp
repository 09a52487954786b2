// Finding out how the program was installed, and installing a verified package over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/base/log.h"
#include "platform/base/process.h"
#include "platform/base/temp_folder.h"
#include "platform/update/root_install.h"
#include "platform/update/updater.h"

namespace quvo::platform::updater {

namespace fs = std::filesystem;

namespace {

// Whether the installed package lists `program` among its files, as dpkg's own query tool tells it.
bool package_lists(const std::string& dpkg_query, std::string_view package, const fs::path& program) {
  Command command{.program = dpkg_query, .args = {"-L", std::string(package)}};
  const auto run = run_captured(std::move(command), std::chrono::seconds(10));
  if (!run || !run->status.exited_with(0) || run->truncated) return false;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (rest.substr(0, end) == program.native()) return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

fs::path without_trailing_separator(fs::path p) {
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// `path` is `folder` or lies below it, compared by whole path components.
bool inside(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// A mount point field of /proc/self/mountinfo, with its octal escapes (\040 for a space) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Whether `folder` is the mount of the AppImage file `appimage`: a FUSE file system (the AppImage's
// runtime serves its own image) named after that file, as the runtime's mount appears in
// /proc/self/mountinfo ("... - fuse.Name.AppImage Name.AppImage ..."). Any other mount that happens
// to hold the program, "/" among them, is not.
bool is_mount_of(const fs::path& folder, const fs::path& appimage, const fs::path& mountinfo) {
  const std::string name = appimage.filename().string();
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    // id, parent id, device, root, mount point, options, optional fields..., "-", type, source, ...
    std::istringstream fields(line);
    std::string field, mount_point;
    for (int i = 0; i < 5 && (fields >> field); ++i) mount_point = field;
    if (!fields || fs::path(unescape_mount_field(mount_point)) != folder) continue;
    while ((fields >> field) && field != "-") {
    }
    std::string type, source;
    if (!(fields >> type >> source)) continue;
    type = unescape_mount_field(type);
    source = unescape_mount_field(source);
    if (type != "fuse" && !type.starts_with("fuse.")) continue;
    if (type == "fuse." + name || source == name || source == appimage.string()) return true;
  }
  return false;
}

std::string error_text(const std::string& what, const fs::path& path, int error_number) {
  return what + " " + path.string() + ": " + std::strerror(error_number) + ".";
}

// The new image goes to a hidden sibling first, so a crash or a full disk leaves the old one whole;
// the rename then swaps it in at once.
std::expected<void, std::string> replace_appimage(const fs::path& target, std::string_view bytes,
                                                  const InstallOptions& options) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(error_text("Cannot read", target, errno));
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text("Cannot write the update beside", target, errno));
  int failed = 0;
  if (!write_all(fd, bytes) || ::fsync(fd) != 0 || ::fchmod(fd, old.st_mode & 07777) != 0) failed = errno;
  if (::close(fd) != 0 && !failed) failed = errno;
  if (!failed && options.before_replace) options.before_replace();
  if (!failed && ::rename(temp.c_str(), target.c_str()) != 0) failed = errno;
  if (failed) {
    ::unlink(temp.c_str());
    return std::unexpected(error_text("Cannot write the update beside", target, failed));
  }
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);  // the rename survives a power cut; nothing to undo if this fails
    ::close(dir);
  }
  return {};
}

// The last words of the installer's output: the package tool's last error line ("E: ...") when it
// wrote one, else the last line; without the tool's "E: " mark, as a sentence.
std::string last_words(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last, last_error;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    last = line;
    if (line.starts_with("E: ")) last_error = line.substr(3);
  }
  std::string words = last_error.empty() ? last : last_error;
  if (!words.empty() && words.back() != '.' && words.back() != '!' && words.back() != '?') words += '.';
  return words;
}

// What the root-side helper's ending means to a person (its codes are in root_install.h).
std::string install_failure_sentence(const ExitStatus& status, const std::string& words) {
  // pkexec answers 126 when the person dismissed the request and 127 when they were refused, but
  // also when it could not ask at all (no polkit, no authentication agent); its message tells which.
  if (status.exited_with(126) || (status.exited_with(127) && words.find("Not authorized") != std::string::npos))
    return "The installation was not authorised.";
  if (status.exited_with(127))
    return "The update cannot be installed because this computer cannot ask for administrator rights (polkit is "
           "missing or not running).";
  if (status.exited_with(kHelperRefused))
    return "The update was not installed because the installer refused its package" +
           (words.empty() ? std::string(".") : ": " + words);
  if (status.exited_with(kHelperToolDidNotStart))
    return "The update cannot be installed because the system's package tool (apt-get) cannot be started.";
  if (status.exited_with(kHelperToolFailed)) {
    if (words.find("downgrade") != std::string::npos)
      return "The update was not installed because a newer version is already installed on this computer; restart "
             "the program to use it.";
    return "The system's package tool could not install the update" + (words.empty() ? std::string(".") : ": " + words);
  }
  return "The update could not be installed (the installer ended with " + status.text() + ").";
}

std::expected<void, std::string> install_deb(std::string_view bytes, const InstallOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = tmp && *tmp == '/' ? tmp : "/tmp";
  const auto folder = TempFolder::make(parent, "update-");
  if (!folder) return std::unexpected(error_text("Cannot make a folder in", parent, folder.error()));
  const fs::path package = *folder / "update.deb";
  const fs::path log = *folder / "install.log";

  const int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(error_text("Cannot write", package, errno));
  const bool written = write_all(fd, bytes);
  const int write_error = errno;
  if (::close(fd) != 0 || !written)
    return std::unexpected(error_text("Cannot write", package, written ? errno : write_error));

  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // pkexec by its absolute path, so no folder early on PATH can stand in for it.
  Command command{options.pkexec,
                  {options.deb_helper, package.string(), options.signature, options.version},
                  {},
                  Stdio::null(),
                  Stdio::null(),
                  Stdio::null()};
  if (log_fd >= 0) command.out = command.err = Stdio::from(log_fd);
  auto child = Child::spawn(command);
  if (log_fd >= 0) ::close(log_fd);
  if (!child) {
    log_warn(platform_log_target("updater"), "cannot run " + options.pkexec + ": " + std::strerror(child.error()));
    return std::unexpected(
        std::string("The update cannot be installed because this computer cannot ask for administrator rights (pkexec "
                    "is missing)."));
  }
  auto status = child->wait();
  if (!status)
    return std::unexpected("Cannot wait for the package tool: " + std::string(std::strerror(status.error())) + ".");
  if (status->exited_with(0)) return {};
  const std::string words = last_words(log);
  log_warn(platform_log_target("updater"), "installing the update package failed (" + status->text() + "): " + words);
  return std::unexpected(install_failure_sentence(*status, words));
}

}  // namespace

std::optional<fs::path> own_appimage(const fs::path& program, const char* appimage, const char* appdir,
                                     const fs::path& mountinfo) {
  std::error_code ec;
  if (!appimage || *appimage != '/' || !fs::is_regular_file(appimage, ec)) return std::nullopt;
  if (!appdir || *appdir != '/') return std::nullopt;
  const fs::path mount = without_trailing_separator(fs::path(appdir).lexically_normal());
  if (!inside(program.lexically_normal(), mount) || !is_mount_of(mount, appimage, mountinfo)) return std::nullopt;
  return fs::path(appimage);
}

std::optional<InstalledPackage> detect_installed_package(const fs::path& program, std::string_view deb_package,
                                                         const std::optional<fs::path>& appimage,
                                                         const std::string& dpkg_query) {
  if (!deb_package.empty() && package_lists(dpkg_query, deb_package, program))
    return InstalledPackage{PackageKind::Deb, program};
  if (appimage) return InstalledPackage{PackageKind::AppImage, *appimage};
  return std::nullopt;
}

fs::path executable_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

fs::path launched_program() {
  static const fs::path path = [] {
    const fs::path exe = executable_path();
    return own_appimage(exe, std::getenv("APPIMAGE"), std::getenv("APPDIR")).value_or(exe);
  }();
  return path;
}

std::expected<void, std::string> install(const InstalledPackage& package, std::string_view bytes,
                                         const InstallOptions& options) {
  if (package.kind == PackageKind::AppImage) return replace_appimage(package.path, bytes, options);
  return install_deb(bytes, options);
}

}  // namespace quvo::platform::updater
