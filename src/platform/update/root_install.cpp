#include "platform/update/root_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/temp_folder.h"
#include "platform/update/minisign.h"

namespace quvo::platform::updater {

namespace fs = std::filesystem;

namespace {

std::string system_error(const std::string& what, int error_number = errno) {
  return what + ": " + std::strerror(error_number) + ".";
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole regular file, opened without following a link and without waiting on a FIFO.
std::expected<std::string, std::string> read_package(const fs::path& path, size_t max_bytes) {
  Fd in{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(system_error("Cannot open the update package " + path.string()));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected("The update package " + path.string() + " is not a regular file.");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(std::string("The update package is too large."));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_error("Cannot read the update package"));
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > max_bytes)
      return std::unexpected(std::string("The update package is too large."));
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

std::expected<void, std::string> check_signature(std::string_view bytes, std::string_view signature_base64,
                                                 std::string_view version, std::string_view pubkey_base64) {
  const auto key = minisign::decode_public_key(pubkey_base64);
  if (!key) return std::unexpected("The release key of this build cannot be read: " + key.error() + ".");
  const auto signature = minisign::decode_signature(signature_base64);
  if (!signature) return std::unexpected("The update signature cannot be read: " + signature.error() + ".");
  const auto comment = minisign::verify(bytes, *signature, *key);
  if (!comment)
    return std::unexpected("The update package is not signed by this build's release key: " + comment.error() + ".");
  const auto signed_version = minisign::trusted_field(*comment, "version");
  if (!signed_version || *signed_version != version)
    return std::unexpected("The update package was not signed for version " + std::string(version) + ".");
  return {};
}

std::expected<int, std::string> run_tool(const std::vector<std::string>& tool, const fs::path& package) {
  std::vector<std::string> args = tool;
  args.push_back(package.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("Cannot start the package tool"));
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(system_error("Cannot wait for the package tool"));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::expected<int, std::string> install_signed_package(const fs::path& package, std::string_view signature,
                                                       std::string_view version, const RootInstall& setup) {
  if (setup.tool.empty() || !setup.tool[0].starts_with("/"))
    return std::unexpected(std::string("The package tool must be named by its absolute path."));
  auto bytes = read_package(package, setup.max_package);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto checked = check_signature(*bytes, signature, version, setup.pubkey); !checked)
    return std::unexpected(checked.error());

  // The checked bytes, not the user's file, are what the package tool reads.
  const auto folder = TempFolder::make(setup.work_root, "package-install-");
  if (!folder)
    return std::unexpected(system_error("Cannot make a private folder in " + setup.work_root.string(), folder.error()));
  const fs::path copy = *folder / "update.deb";
  {
    Fd out{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return std::unexpected(system_error("Cannot write " + copy.string()));
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(out.fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(system_error("Cannot write " + copy.string()));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(out.fd) != 0) return std::unexpected(system_error("Cannot write " + copy.string()));
  }
  return run_tool(setup.tool, copy);
}

}  // namespace quvo::platform::updater
