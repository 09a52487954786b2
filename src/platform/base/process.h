#pragma once
// Child processes: spawning with a chosen environment, standard streams, process group and parent-death
// signal, and a handle that keeps the exit status once the child is reaped, so that its process id,
// which the kernel may hand to another process from then on, is never signalled again.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/io_error.h"

namespace quvo::platform {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // set when it exited normally
  int signal = 0;           // the signal that ended it otherwise

  bool exited_with(int c) const { return code && *code == c; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" as the platform names it.
  std::string text() const;
};

// A standard stream of the child: the null device, one of our descriptors, or ours inherited.
struct Stdio {
  enum class Kind { Null, Fd, Inherit } kind = Kind::Null;
  int fd = -1;
  static Stdio null() { return {}; }
  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio from(int fd) { return {Kind::Fd, fd}; }
};

struct Command {
  std::string program;  // a path, or a name looked up in PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
  Stdio in, out, err;
  // The child receives SIGTERM when the thread that spawned it ends. Spawn such a child only from a
  // thread that outlives it, never from a pool thread that may retire.
  bool parent_death_signal = false;
  bool new_process_group = false;  // the child leads a process group whose id is its process id
};

// One started child. Not shared between threads without a lock of the caller's.
class Child {
 public:
  // Starts the command; the error is the errno of the failed step (exec failures included).
  static std::expected<Child, int> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;  // never kills or waits: the owner decides

  pid_t pid() const { return pid_; }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Without blocking: the exit status once ended, none while running; errno when waitpid fails.
  std::expected<std::optional<ExitStatus>, int> try_wait();
  // Without blocking or reaping: the child has ended. Until it is reaped its process id stays taken,
  // so it and the group it leads can still be signalled without reaching another process.
  bool has_ended() const;
  // Blocks until the child ends.
  std::expected<ExitStatus, int> wait();
  // Blocks until the child has ended, without reaping it (see has_ended); errno when waitid fails.
  std::expected<void, int> wait_ended() const;
  // Sends a signal to the child, or to the process group it leads; nothing once it is reaped.
  void signal(int sig);
  void signal_group(int sig);
  // SIGTERM to the child and its group; when it has not ended within `grace` (polled every 100 ms),
  // SIGKILL to the group and the child. Does not reap the child after SIGKILL.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;         // the child's standard output, as bytes, at most the cap
  bool truncated = false;  // it wrote more than the cap; the rest was read and dropped
};

inline constexpr std::size_t kCapturedOutputCap = 4u << 20;

// Runs the command with its standard output captured through a pipe and waits for it to end. With a
// `limit`, the child leads a process group of its own; when the limit passes before it has ended and
// closed its output, the whole group gets SIGKILL, the child is reaped and the error is ETIMEDOUT.
// At most `cap` bytes of the output are kept; the child may write more, which is read and dropped.
std::expected<CapturedRun, int> run_captured(Command command,
                                             std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                             std::size_t cap = kCapturedOutputCap);

}  // namespace quvo::platform
