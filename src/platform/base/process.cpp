/*
 * Child::spawn builds the program path, argument array and environment before forking. In the
 * child it resets signal state, sets the group and death signal, places the three standard streams
 * and execs. Any failure writes errno down a close-on-exec report pipe, which tells the parent
 * whether exec succeeded. A Child stores the status once it reaps, after which signalling does
 * nothing. run_captured reads a stdout pipe with poll under an optional deadline.
 */
#include "platform/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/base/io_error.h"
#include "platform/base/log.h"

extern char** environ;

namespace quvo::platform {

std::string ExitStatus::text() const {
  if (code) return "exit status: " + std::to_string(*code);
  std::string s = "signal: " + std::to_string(signal);
  // sigabbrev_np gives the name without its prefix, so 9 becomes "signal: 9 (SIGKILL)"; a number
  // it does not know gets no name.
  if (const char* name = sigabbrev_np(signal)) s += std::string(" (SIG") + name + ")";
  return s;
}

namespace {

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// A program named without "/" is looked up in PATH before the fork, as a shell would.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos || program.empty()) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry, as in "/bin::/usr/bin", means the current folder.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return program;
}

std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto key = entry.substr(0, entry.find('='));
    bool replaced = false;
    // An inherited entry is dropped when command.env names the same key, and the command's pairs
    // are appended after, so a PATH in both yields only the command's value.
    for (const auto& [k, v] : command.env) replaced = replaced || k == key;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) env.push_back(k + "=" + v);
  return env;
}

// Sends errno as raw bytes to the parent, then exits 127 without running atexit handlers or
// flushing buffers copied from the parent.
[[noreturn]] void child_fail(int report_fd) {
  const int e = errno;
  [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

// Puts `stdio` on descriptor `target` in the child. Only async-signal-safe calls.
bool child_stdio(const Stdio& stdio, int target, int null_fd) {
  switch (stdio.kind) {
    case Stdio::Kind::Inherit: return true;
    case Stdio::Kind::Null: return ::dup2(null_fd, target) >= 0;
    case Stdio::Kind::Fd:
      // When the descriptor already is the target, dup2 would keep its close-on-exec flag (set by
      // pipe2, for one), so the flag is cleared instead.
      if (stdio.fd == target) return ::fcntl(target, F_SETFD, 0) == 0;
      return ::dup2(stdio.fd, target) >= 0;
  }
  return false;
}

}  // namespace

std::expected<Child, int> Child::spawn(const Command& command) {
  // Everything the child needs is built before the fork: after it, only async-signal-safe calls.
  const std::string program = resolve_program(command.program);
  std::vector<std::string> argv_s;
  // argv[0] is the name as given, not the path found in PATH.
  argv_s.push_back(command.program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // One /dev/null descriptor serves every Null stream; close-on-exec keeps it out of the program.
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected(errno);
  int report[2];
  // The write end is close-on-exec: a successful execve closes it and the parent reads
  // end-of-file, while child_fail writes errno into it first.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(null_fd);
    return std::unexpected(e);
  }
  const pid_t parent = ::getpid();

  // Every signal stays blocked across the fork until the child has put back the default handlers, so
  // no handler of the host (SIGTERM's, for one) ever runs in the child.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  // Only the parent restores its mask here; the child keeps everything blocked until its handlers
  // are back to default.
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) {
    const int e = errno;
    ::close(null_fd), ::close(report[0]), ::close(report[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::close(report[0]);
    // Ignored signals and the mask survive exec; the program starts with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Every handler is reset; SIGKILL and SIGSTOP cannot be changed and are skipped.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    if (command.new_process_group && ::setpgid(0, 0) != 0) child_fail(report[1]);
    if (command.parent_death_signal) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before the request took effect; then nobody would send it.
      if (::getppid() != parent) ::raise(SIGTERM);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!child_stdio(command.in, 0, null_fd) || !child_stdio(command.out, 1, null_fd) ||
        !child_stdio(command.err, 2, null_fd))
      child_fail(report[1]);
    // No descriptor of the host beyond the three streams reaches the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(report[1]);
  }

  ::close(report[1]);
  ::close(null_fd);
  if (command.new_process_group) ::setpgid(pid, pid);  // settles the race with the child's own call
  int child_errno = 0;
  ssize_t n;
  // Returns 0 (end-of-file) when the child execs, or a count above 0 when it reported an errno.
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int st;
    // The failed child has already exited with 127; it is reaped so no zombie is left.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A reported 0 still counts as failure, so it becomes ECHILD.
    return std::unexpected(child_errno ? child_errno : ECHILD);
  }
  return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

// The child this handle held is neither waited for nor signalled, as with the destructor.
Child& Child::operator=(Child&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  status_ = std::move(other.status_);
  return *this;
}

std::expected<std::optional<ExitStatus>, int> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = from_wait_status(st);
  return status_;
}

bool Child::has_ended() const {
  if (status_ || pid_ <= 0) return true;
  siginfo_t info{};
  int r;
  // WNOWAIT leaves the child unreaped; si_pid stays zero while it still runs.
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  // ECHILD: no such child of ours any more, so nothing of it is left to wait for.
  return r < 0 || info.si_pid != 0;
}

std::expected<void, int> Child::wait_ended() const {
  if (status_ || pid_ <= 0) return {};
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  return {};
}

std::expected<ExitStatus, int> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int st = 0;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno);
  status_ = from_wait_status(st);
  return *status_;
}

void Child::signal(int sig) {
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

void Child::signal_group(int sig) {
  // A negative pid addresses the group whose id is the child's pid, the one it leads under
  // new_process_group.
  if (!status_ && pid_ > 0) ::kill(-pid_, sig);
}

void Child::terminate(std::chrono::milliseconds grace) {
  // SIGTERM goes to the child first, then its group; try_wait in the loop reaps an ended child,
  // and the function returns as soon as it has.
  signal(SIGTERM);
  signal_group(SIGTERM);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < grace) {
    auto ended = try_wait();
    if (ended && *ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  signal_group(SIGKILL);
  signal(SIGKILL);
}

std::expected<CapturedRun, int> run_captured(Command command, std::optional<std::chrono::milliseconds> limit,
                                             std::size_t cap) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  // A bounded run leads a group of its own, so that whatever it started can be ended with it.
  if (limit) command.new_process_group = true;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  command.out = Stdio::from(pipe_fds[1]);
  // The parent's write end is closed right after spawning, so the read below sees end-of-file once
  // the child and everything that inherited its output have closed it.
  auto child = Child::spawn(command);
  ::close(pipe_fds[1]);
  if (!child) {
    ::close(pipe_fds[0]);
    return std::unexpected(child.error());
  }
  // Milliseconds left, rounded up: 1500.2 ms gives 1501. A passed deadline gives 0, so poll
  // returns at once. The value is capped at 2^30 so the int cast never overflows. Without a limit
  // it is -1, and poll waits forever.
  auto left_ms = [&]() -> int {
    if (!limit) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  // Kills the group, then the child, and reaps it with a blocking wait. It always yields
  // ETIMEDOUT; a failed reap is only logged.
  auto give_up = [&] {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
    if (auto waited = child->wait(); !waited)
      log_warn(platform_log_target("process"), "a timed-out child was not reaped: " + os_error_text(waited.error()));
    return std::unexpected(ETIMEDOUT);
  };
  CapturedRun run;
  char buf[8192];
  bool timed_out = false;
  for (;;) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End-of-file, or a read error other than EINTR, ends the reading.
    if (n <= 0) break;
    // The output never exceeds cap, so the subtraction cannot wrap. With cap 10, 8 kept and 5
    // read, 2 are kept and truncated is set.
    const size_t keep = std::min(static_cast<size_t>(n), cap - run.out.size());
    run.out.append(buf, keep);
    if (keep < static_cast<size_t>(n)) run.truncated = true;
  }
  ::close(pipe_fds[0]);
  if (timed_out) return give_up();
  if (!limit) {
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    run.status = *status;
    return run;
  }
  // The output is closed, but the child may still be running.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) {
      run.status = **ended;
      return run;
    }
    if (left_ms() == 0) return give_up();
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(left_ms())));
  }
}

}  // namespace quvo::platform
