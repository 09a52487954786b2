#pragma once
// The login child: the node's `login` sub-command running in a process group of its own, its two
// output readers and the channel of lines they feed. Every wait here is bounded, and ending the child
// ends its whole group, so a child or grandchild that keeps running with or without its output open
// never holds up the pairing, its cancellation or the host's exit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "node/login_protocol.h"
#include "platform/base/process.h"
#include "platform/base/unique_fd.h"

namespace quvo {

// A line longer than this is no line of the login protocol; it is dropped up to its end.
inline constexpr size_t kMaxLoginLineBytes = 64 * 1024;
// The login protocol is a handful of lines; a child that prints more than this is flooding.
inline constexpr size_t kMaxLoginLines = 4096;
// Lines waiting for the pairing hold at most this much; a reader waits for room beyond it.
inline constexpr size_t kMaxQueuedLoginBytes = 256 * 1024;

// The lines of the child's standard output and standard error, in arrival order. Closes once every
// reader has ended. It holds a bounded number of bytes, and it stops taking lines (flooded) once
// more than its line limit has been sent, so a child that prints without end cannot grow the host.
class LineChannel {
 public:
  explicit LineChannel(int senders, size_t max_lines = kMaxLoginLines, size_t max_queued = kMaxQueuedLoginBytes)
      : senders_(senders), max_lines_(max_lines), max_queued_(max_queued) {}

  struct Next {
    enum class Kind { Line, Timeout, Closed, Flooded } kind;
    std::string line;
  };
  // The next line, waiting up to `timeout`; Flooded (and no more lines) once the line limit is passed.
  Next receive(std::chrono::milliseconds timeout);
  // Lines sent after this are dropped.
  void close_receiver();

  // Waits while the queue is full. False once the channel is flooded: the sender should stop.
  bool send(std::string line);
  // Counts a line that is not delivered (an overlong one) toward the limit; false once flooded.
  bool count_dropped();
  void sender_done();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;       // a line, the end or a flood for the receiver
  std::condition_variable room_cv_;  // room, or the receiver gone, for the senders
  std::deque<std::string> lines_;
  size_t queued_bytes_ = 0;
  size_t sent_ = 0;
  int senders_;
  size_t max_lines_, max_queued_;
  bool receiver_gone_ = false;
  bool flooded_ = false;
};

// One started login child. Safe to use from the pairing thread and a stop thread at once.
class LoginProcess {
 public:
  LoginProcess(platform::Child child, std::shared_ptr<platform::UniqueFd> stop_readers);
  LoginProcess(const LoginProcess&) = delete;
  LoginProcess& operator=(const LoginProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The child has ended, reaped or not.
  bool has_ended();
  // Waits up to `limit` for the child to end; true when it did.
  bool wait_ended(std::chrono::milliseconds limit);
  // SIGTERM to the child and its group; after `grace`, or as soon as the child has ended, SIGKILL to
  // whatever is left of the group (and to the child if it still runs).
  void terminate_group(std::chrono::milliseconds grace);
  // SIGKILL to whatever is left of the group once the child has ended, and to the child if it has not.
  void kill_group();
  // Makes both readers give up their pipes even if something outside the group still holds them.
  void stop_readers();
  // Collects the exit status of a child that has ended or was killed.
  std::expected<platform::ExitStatus, int> reap();

 private:
  std::mutex mutex_;
  platform::Child child_;
  pid_t pid_;
  std::shared_ptr<platform::UniqueFd> stop_readers_;  // an event descriptor the readers poll
};

// Starts the login child with both output streams on close-on-exec pipes, in a process group of its
// own and with SIGTERM as its parent-death signal (so call it from a thread that outlives the child),
// and one reader thread per stream. The error is "Could not start the Quvo AI helper: " and the kind
// of the system's error.
struct LoginSpawn {
  std::shared_ptr<LoginProcess> process;
  std::shared_ptr<LineChannel> lines;
};
std::expected<LoginSpawn, std::string> spawn_login_child(const platform::Command& command);

// The body of one reader thread: lines of `fd` (8 KiB reads; "\n" and one "\r" removed; the last line
// without "\n" too) into the channel, until end of file, a read error, a line that is not UTF-8, or a
// byte on `stop_fd`, or the channel flooded. Closes `fd`.
void read_helper_output(int fd, int stop_fd, LineChannel& lines);

}  // namespace quvo
