/*
 * Runs on the root side of a package install. It reads the user's package once, with a size cap
 * and without following links, and checks its minisign signature and signed version against the
 * build's key. Only then does it copy those exact bytes into a locked staging folder and run the
 * package tool on the copy. Failures before the tool runs are reported as kHelperRefused, and a
 * tool that cannot start as kHelperToolDidNotStart. Otherwise the tool's own status is passed back
 * for helper_exit_code to map.
 */
#include "platform/update/root_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/file_read.h"
#include "platform/base/unique_fd.h"
#include "platform/update/minisign.h"

namespace quvo::platform::updater {

namespace fs = std::filesystem;

namespace {

// This is the one file name used inside the staging folder. empty_folder removes a leftover of
// that name before write_copy creates it with O_EXCL.
constexpr const char* kStagedName = "update.deb";

// Builds a sentence such as "Cannot open X: No such file or directory." The default argument reads
// errno at the call, so a caller that closes a descriptor first passes the value it saved before
// the close.
std::string system_error(const std::string& what, int error_number = errno) {
  return what + ": " + std::strerror(error_number) + ".";
}

// Every refusal before the tool runs carries kHelperRefused as its exit code.
RootInstallError refused(std::string message) { return {kHelperRefused, std::move(message)}; }

// The whole regular file, opened without following a link and without waiting on a FIFO.
std::expected<std::string, std::string> read_package(const fs::path& path, size_t max_bytes) {
  auto bytes = read_small_file(path, max_bytes, /*no_follow=*/true);
  if (bytes) return std::move(*bytes);
  const FileReadError& e = bytes.error();
  switch (e.kind) {
    case FileReadError::Kind::TooLarge: return std::unexpected(std::string("The update package is too large."));
    case FileReadError::Kind::NotRegular:
      // A link in its place is refused when it is opened; anything else that is not a file after.
      if (e.error_number == 0)
        return std::unexpected("The update package " + path.string() + " is not a regular file.");
      // A NotRegular read that carries an error number, such as a link refused at open, is
      // reported like a failed open that names the system's reason.
      [[fallthrough]];
    case FileReadError::Kind::Missing:
      return std::unexpected(system_error("Cannot open the update package " + path.string(), e.error_number));
    // An I/O error leaves the switch and is reported as a failed read below.
    case FileReadError::Kind::Io: break;
  }
  return std::unexpected(system_error("Cannot read the update package " + path.string(), e.error_number));
}

std::expected<void, std::string> check_signature(std::string_view bytes, std::string_view signature_base64,
                                                 std::string_view version, std::string_view pubkey_base64) {
  const auto key = minisign::decode_public_key(pubkey_base64);
  // A key that cannot be decoded is blamed on this build, not on the update, and it is checked
  // before the signature is looked at.
  if (!key) return std::unexpected("The release key of this build cannot be read: " + key.error() + ".");
  const auto signature = minisign::decode_signature(signature_base64);
  if (!signature) return std::unexpected("The update signature cannot be read: " + signature.error() + ".");
  const auto comment = minisign::verify(bytes, *signature, *key);
  if (!comment)
    return std::unexpected("The update package is not signed by this build's release key: " + comment.error() + ".");
  // Beyond the signature holding, the trusted comment returned by verify must name `version`. So a
  // properly signed package of another release is refused when it is offered under this version.
  return minisign::check_signed_version(*comment, version);
}

// Removes what a run killed before it could clean up left in the staging folder.
void empty_folder(int dir) {
  // The listing works on a duplicate, because closedir also closes the descriptor it was given.
  // Working on the duplicate leaves `dir` open for the lock and for the later unlinkat.
  const int listing = ::dup(dir);
  DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
  // When the folder cannot be listed, nothing is removed; a leftover copy then makes write_copy's
  // O_EXCL open fail.
  if (!entries) {
    if (listing >= 0) ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Files go with a plain unlink. Only when that fails with EISDIR is the entry removed as a
    // directory, which succeeds only if that directory is empty.
    if (::unlinkat(dir, entry->d_name, 0) != 0 && errno == EISDIR) (void)::unlinkat(dir, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(entries);
}

// The staging folder, locked for this run (a second run waits) and emptied of earlier leftovers. It
// must be this user's own and writable by nobody else, or what the tool reads could be swapped.
std::expected<int, std::string> open_staging(const fs::path& staging) {
  // An existing folder is accepted at this point. Its owner and mode are checked on the opened
  // descriptor below, not by path, so the check applies to what was actually opened.
  if (::mkdir(staging.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error("Cannot make the folder " + staging.string()));
  const int dir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::unexpected(system_error("Cannot open the folder " + staging.string()));
  struct stat st {};
  // The mask 022 tests the group-write and other-write bits: mode 0700 or 0755 passes, while 0775
  // fails.
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dir);
    return std::unexpected("The folder " + staging.string() + " is not the installer's own.");
  }
  // flock waits until an earlier run closes its descriptor. An interrupting signal only restarts
  // the wait.
  while (::flock(dir, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(dir);
    return std::unexpected(system_error("Cannot lock the folder " + staging.string(), error));
  }
  // Emptying happens only once the lock is held, so it cannot delete a copy that another run is
  // about to install.
  empty_folder(dir);
  return dir;
}

std::expected<void, std::string> write_copy(int dir, const fs::path& copy, std::string_view bytes) {
  // O_EXCL together with O_NOFOLLOW means the copy is a new file that this run creates with mode
  // 0600, never an existing file or link left in its place.
  UniqueFd out(::openat(dir, kStagedName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(system_error("Cannot write " + copy.string()));
  // write may accept fewer bytes than asked, so the loop advances past what was written. A zero
  // return is turned into EIO so the loop cannot spin.
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(system_error("Cannot write " + copy.string(), n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(out.get()) != 0) return std::unexpected(system_error("Cannot write " + copy.string()));
  return {};
}

// argv is setup.tool followed by the package path, and envp is only tool_environment, so nothing
// from the caller's environment reaches the tool.
std::expected<int, RootInstallError> run_tool(const RootInstall& setup, const fs::path& package) {
  std::vector<std::string> args = setup.tool, environment = setup.tool_environment;
  args.push_back(package.string());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child reports a failed exec through this pipe, which a successful exec closes unread.
  int report[2];
  // O_CLOEXEC on both ends lets a successful exec close the child's write end, and the parent's
  // read then returns 0.
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(RootInstallError{kHelperToolDidNotStart, system_error("Cannot start the package tool")});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  // errno is saved before close can change it; the saved value matters only when fork failed.
  // Closing the parent's write end lets the read see end of file once the child's copy goes away.
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(
        RootInstallError{kHelperToolDidNotStart, system_error("Cannot start the package tool", fork_error)});
  }
  int exec_error = 0;
  ssize_t got = 0;
  // The read blocks until the child either execs or writes its error. A full int means exec
  // failed, and 0 bytes means the tool started.
  do got = ::read(report[0], &exec_error, sizeof exec_error);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  // The child is reaped before either outcome is returned, including when exec failed.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::unexpected(RootInstallError{kHelperToolFailed, system_error("Cannot wait for the package tool")});
  if (got == static_cast<ssize_t>(sizeof exec_error))
    return std::unexpected(RootInstallError{
        kHelperToolDidNotStart, system_error("The package tool " + setup.tool[0] + " cannot be started", exec_error)});
  // A signal-killed tool answers 128 plus the signal number; for example, SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::expected<int, RootInstallError> install_signed_package(const fs::path& package, std::string_view signature,
                                                            std::string_view version, const RootInstall& setup) {
  // execve does not search PATH, so a bare tool name could not be found through tool_environment's
  // PATH.
  if (setup.tool.empty() || !setup.tool[0].starts_with("/"))
    return std::unexpected(refused("The package tool must be named by its absolute path."));
  auto bytes = read_package(package, setup.max_package);
  if (!bytes) return std::unexpected(refused(bytes.error()));
  if (auto checked = check_signature(*bytes, signature, version, setup.pubkey); !checked)
    return std::unexpected(refused(checked.error()));

  // The checked bytes, not the user's file, are what the package tool reads.
  const auto staging = open_staging(setup.staging);
  if (!staging) return std::unexpected(refused(staging.error()));
  // From here UniqueFd owns the locked descriptor, so the lock is held until this function
  // returns, after the copy has been unlinked.
  UniqueFd folder(*staging);
  const fs::path copy = setup.staging / kStagedName;
  // The lambda makes sure the copy is unlinked on every path after staging: whether the write
  // failed, the tool could not start, or the tool ran.
  auto outcome = [&]() -> std::expected<int, RootInstallError> {
    if (auto written = write_copy(folder.get(), copy, *bytes); !written)
      return std::unexpected(refused(written.error()));
    return run_tool(setup, copy);
  }();
  (void)::unlinkat(folder.get(), kStagedName, 0);
  return outcome;
}

int helper_exit_code(const std::expected<int, RootInstallError>& outcome) {
  if (!outcome) return outcome.error().exit_code;
  // A tool that ran maps to 0 only on status 0. Any other status, including 128 plus a signal,
  // maps to kHelperToolFailed.
  return *outcome == 0 ? 0 : kHelperToolFailed;
}

}  // namespace quvo::platform::updater
