#pragma once
// The supervisor's decisions, apart from its thread and channel: what each command and each look at the
// node does to the state, the timers and the child. The thread feeds it commands and the clock; a
// `SupervisorWorld` answers its questions about the node home, the program and the child.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "node/supervisor.h"
#include "platform/base/process.h"

namespace quvo {

class SupervisorWorld {
 public:
  virtual ~SupervisorWorld() = default;
  virtual bool is_revoked() = 0;
  virtual bool is_paired() = 0;
  virtual bool ping(std::chrono::milliseconds timeout) = 0;
  // The configured program exists as a regular file.
  virtual bool program_present() = 0;
  // Starts the `run` child into the slot: its process id, or the error text.
  virtual std::expected<int, std::string> spawn() = 0;
  virtual bool has_child() = 0;
  // Without blocking: the child's exit status once it ended (the slot is emptied then), none while it
  // runs, or the error text when its status cannot be read.
  virtual std::expected<std::optional<platform::ExitStatus>, std::string> reap_child() = 0;
  // Ends the child, if any (SIGTERM, SIGKILL after 3 s), and empties the slot.
  virtual void kill_child() = 0;
};

class SupervisorMachine {
 public:
  using Clock = std::chrono::steady_clock;

  SupervisorMachine(SupervisorWorld& world, bool signed_in, Clock::time_point now,
                    std::function<void(SupState)> set_state);

  // Handles every command but Shutdown, which the thread handles.
  void command(SupervisorCommand command, Clock::time_point now);
  // The check after each wake-up: the child check with a child, else the due check while wanted.
  void check(Clock::time_point now);
  // How long the thread may wait for a command before the next check: the usual round, or less while a
  // child it has just started has not answered yet.
  Clock::duration wait_for_next_check(Clock::time_point now) const;

  bool signed_in() const { return signed_in_; }
  bool wanted() const { return wanted_; }
  static constexpr Clock::duration kRound = std::chrono::milliseconds(500);
  uint32_t restart_count() const { return restart_count_; }
  Clock::time_point next_try() const { return next_try_; }
  bool looking_quickly() const { return quick_interval_ != Clock::duration::zero(); }

 private:
  void child_check(Clock::time_point now);
  void due_check(Clock::time_point now);
  void back_off(Clock::time_point now);
  void stop_child();
  // The quick looks belong to one child: once it is gone, a look left due would make every wait zero.
  void end_quick_looks() { quick_interval_ = Clock::duration::zero(); }

  SupervisorWorld& world_;
  std::function<void(SupState)> set_state_;
  bool signed_in_;
  bool wanted_ = true;
  uint32_t restart_count_ = 0;
  Clock::time_point next_try_, started_at_, last_ping_;
  // After a start the child is pinged at growing intervals, from a few milliseconds up to the usual
  // round, so "running" follows the node's readiness; zero once it answered or the round was reached.
  Clock::duration quick_interval_{0};
  Clock::time_point quick_look_;
};

}  // namespace quvo
