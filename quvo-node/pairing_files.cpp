#include "pairing_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <optional>

#include "log.h"
#include "node/home_files.h"

namespace quvo::node {

namespace {

// In the order they take their places: the addresses before the credentials that go to them.
constexpr std::array<const char*, 3> kFiles = {node_home::kConfigFile, node_home::kTokensFile, node_home::kPairedFile};
constexpr const char* kCommit = "pairing.next";

using Step = std::function<void(std::string_view)>;

void note(const Step& step, std::string_view what) {
  if (step) step(what);
}

fs::path staged(const Home& home, const char* name) { return home.file(std::string(name) + ".next"); }

// Held while a pairing is saved or settled, so a settling process never takes a writer's staged
// files for a dead writer's.
class PairingLock {
 public:
  explicit PairingLock(const Home& home) {
    fd_ = ::open(home.file("pairing.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~PairingLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PairingLock(const PairingLock&) = delete;
  PairingLock& operator=(const PairingLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The process id in a staged file's name "NAME.tmp.PID.N", when it has that form.
std::optional<pid_t> staging_pid(const std::string& name) {
  const auto at = name.rfind(".tmp.");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(name).substr(at + 5);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dot, pid);
  if (ec != std::errc() || end != rest.data() + dot || pid <= 0) return std::nullopt;
  for (char c : rest.substr(dot + 1))
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Staged files of writers that are gone; a live writer's (another node thread's, say) stay.
void remove_dead_staging(const Home& home) {
  std::error_code ec;
  for (fs::directory_iterator it(home.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto pid = staging_pid(name);
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

void drop_staged(const Home& home) {
  for (const char* name : kFiles) ::unlink(staged(home, name).c_str());
  ::unlink(home.file(kCommit).c_str());
}

// Puts a committed change's files in place. When one cannot take its place, the home is left with
// no pairing rather than with parts of two.
std::expected<void, std::string> finish_commit(const Home& home, const Step& step) {
  ::unlink(home.file(node_home::kRevokedFile).c_str());
  note(step, "removed revoked.json");
  for (const char* name : kFiles) {
    // A file already in place was moved by an earlier, interrupted finish.
    if (::rename(staged(home, name).c_str(), home.file(name).c_str()) != 0 && errno != ENOENT) {
      auto error = errno_text(std::string("cannot replace ") + name);
      ::unlink(home.file(node_home::kTokensFile).c_str());
      ::unlink(home.file(node_home::kPairedFile).c_str());
      drop_staged(home);
      return std::unexpected(error);
    }
    note(step, std::string("placed ") + name);
  }
  ::unlink(home.file(kCommit).c_str());
  note(step, "finished");
  return {};
}

void settle_locked(const Home& home) {
  if (is_file(home.file(kCommit))) {
    if (auto finished = finish_commit(home, {}); !finished)
      log_line("the pairing could not be finished: " + finished.error());
  } else {
    drop_staged(home);
  }
  remove_dead_staging(home);
}

}  // namespace

std::expected<void, std::string> save_pairing(const Home& home, const NewPairing& pairing, const Step& step) {
  PairingLock lock(home);
  if (!lock.held()) return std::unexpected(errno_text("cannot lock the pairing"));
  settle_locked(home);
  const std::array<const std::string*, 3> texts = {&pairing.config, &pairing.tokens, &pairing.paired};
  for (size_t i = 0; i < kFiles.size(); ++i) {
    if (auto written = write_private_file(staged(home, kFiles[i]), *texts[i]); !written) {
      drop_staged(home);
      return std::unexpected(written.error());
    }
    note(step, std::string("staged ") + kFiles[i]);
  }
  if (auto committed = write_private_file(home.file(kCommit), "{}\n"); !committed) {
    drop_staged(home);
    return std::unexpected(committed.error());
  }
  note(step, "committed");
  return finish_commit(home, step);
}

void settle_pairing(const Home& home) {
  std::error_code ec;
  if (!fs::is_directory(home.dir, ec)) return;
  PairingLock lock(home);
  if (lock.held()) settle_locked(home);
}

}  // namespace quvo::node
