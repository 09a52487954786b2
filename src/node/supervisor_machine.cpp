/*
 * Decides what the supervisor thread does with each command and each wake-up, keeping the desired
 * state (`wanted_`, `signed_in_`), the retry timer and the restart count. `check` runs one of two
 * paths: with a child it reaps or pings that child, and without one, once `next_try_` is due, it
 * checks the node home, looks for an outside node and starts the program. After a start, quick
 * looks ping at growing intervals until the node answers, and `wait_for_next_check` shortens the
 * thread's wait to match. Every state change goes through `set_state_`.
 */
#include "node/supervisor_machine.h"

#include <algorithm>
#include <limits>

#include "platform/base/log.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;
// The log target shared by every record this machine writes.
constexpr std::string_view kTarget = "quvo_desktop_lib::supervisor";

// The first look after a start, and how each look after it that finds no answer spaces out the next.
constexpr auto kFirstQuickLook = 10ms;
// Each unanswered quick look multiplies the interval by 15/10: 10 ms, 15 ms, 22.5 ms, and so on.
// The 14th unanswered look gives about 2.9 s, which reaches kPingPeriod and hands over to the
// usual pings.
constexpr int kQuickGrowthTenths = 15;
// Both the spacing of the usual pings to a running child and the ceiling at which quick looks
// stop.
constexpr auto kPingPeriod = 2s;

// Saturates instead of wrapping, so a long run of failures never drops the count back to 0 and
// resets the back-off.
uint32_t one_more(uint32_t n) { return n == std::numeric_limits<uint32_t>::max() ? n : n + 1; }

}  // namespace

// next_try_ = now makes the first due check start at once when the machine is wanted.
SupervisorMachine::SupervisorMachine(SupervisorWorld& world, bool signed_in, Clock::time_point now,
                                     std::function<void(SupState)> set_state)
    : world_(world),
      set_state_(std::move(set_state)),
      signed_in_(signed_in),
      next_try_(now),
      started_at_(now),
      // The first look at a running child pings at once.
      last_ping_(now - 10s) {}

void SupervisorMachine::command(SupervisorCommand command, Clock::time_point now) {
  switch (command) {
    // Kills the child but leaves wanted_ as it is, so signing in again resumes whatever was wanted
    // before.
    case SupervisorCommand::SignedOut:
      if (signed_in_) platform::log_info(kTarget, "app session: signed out");
      stop_child();
      signed_in_ = false;
      set_state_(SupState::SignedOut);
      break;
    case SupervisorCommand::SignedIn:
      // Only a real sign-in resets the timer and the count. When the node is not wanted, the
      // SignedOut state would otherwise linger, because no due check runs to replace it.
      if (!signed_in_) {
        platform::log_info(kTarget, "app session: signed in");
        next_try_ = now;
        restart_count_ = 0;
        if (!wanted_) set_state_(SupState::Paused);
      }
      signed_in_ = true;
      break;
    // Sets no state; the next due check reports the outcome (started, unpaired, external, ...).
    case SupervisorCommand::Start:
      next_try_ = now;
      wanted_ = true;
      restart_count_ = 0;
      break;
    case SupervisorCommand::Stop:
      stop_child();
      wanted_ = false;
      set_state_(SupState::Paused);
      break;
    // Kills any child first, so the next check finds no child and goes straight to a due check
    // with no delay.
    case SupervisorCommand::Restart:
      stop_child();
      next_try_ = now;
      restart_count_ = 0;
      wanted_ = true;
      break;
    case SupervisorCommand::Shutdown: break;
  }
}

void SupervisorMachine::check(Clock::time_point now) {
  if (world_.has_child()) child_check(now);
  else if (wanted_) due_check(now);
}

SupervisorMachine::Clock::duration SupervisorMachine::wait_for_next_check(Clock::time_point now) const {
  // Without quick looks the thread waits a full round. Otherwise it waits until the next look,
  // clamped to 0..500 ms. A look 10 ms ahead gives 10 ms, and an overdue look gives 0.
  if (quick_interval_ == Clock::duration::zero()) return kRound;
  return std::clamp<Clock::duration>(quick_look_ - now, Clock::duration::zero(), kRound);
}

void SupervisorMachine::stop_child() {
  world_.kill_child();
  end_quick_looks();
}

void SupervisorMachine::back_off(Clock::time_point now) {
  // The delay grows with restart_count_. At count 3 it is 8 s times the jitter, so 6.4 to 9.6 s.
  next_try_ = now + restart_backoff(restart_count_);
  set_state_(SupState::Backoff);
}

void SupervisorMachine::child_check(Clock::time_point now) {
  auto ended = world_.reap_child();
  // A failed status read keeps the child in its slot, and the next check tries again.
  if (!ended) {
    platform::log_warn(kTarget, "node wait failed: " + ended.error());
    return;
  }
  if (!*ended) {
    if (quick_interval_ != Clock::duration::zero()) {
      if (now < quick_look_) return;
      last_ping_ = now;
      if (world_.ping(3s)) {
        quick_interval_ = Clock::duration::zero();
        set_state_(SupState::Running);
        return;
      }
      quick_interval_ = quick_interval_ * kQuickGrowthTenths / 10;
      // A quick ping that fails leaves the state at Starting. A usual ping that fails leaves
      // whatever state was last set.
      if (quick_interval_ >= kPingPeriod) quick_interval_ = Clock::duration::zero();  // the usual pings from here
      else quick_look_ = now + quick_interval_;
      return;
    }
    if (now - last_ping_ >= kPingPeriod) {
      last_ping_ = now;
      if (world_.ping(3s)) set_state_(SupState::Running);
    }
    return;
  }
  const platform::ExitStatus status = **ended;
  end_quick_looks();
  platform::log_warn(kTarget, "node exited: " + status.text());
  // A revoked node home wins over the exit code. Only codes 2 and 3 clear wanted_, which stops
  // further due checks until a Start or Restart.
  if (world_.is_revoked()) {
    set_state_(SupState::Revoked);
  } else if (status.exited_with(2)) {
    set_state_(SupState::Unpaired);
    wanted_ = false;
  } else if (status.exited_with(3)) {
    set_state_(SupState::Revoked);
    wanted_ = false;
  } else {
    // A node that ran for a while before failing starts its back-off afresh.
    restart_count_ = now - started_at_ > 60s ? 1 : one_more(restart_count_);
    back_off(now);
  }
}

// The checks run in priority order and each sets its own retry delay. Only a failed spawn feeds
// the back-off; signed-out, revoked, unpaired, external and missing states retry at fixed
// intervals while wanted_ stays true.
void SupervisorMachine::due_check(Clock::time_point now) {
  if (now < next_try_) return;
  if (!signed_in_) {
    set_state_(SupState::SignedOut);
    next_try_ = now + 5s;
  } else if (world_.is_revoked()) {
    set_state_(SupState::Revoked);
    next_try_ = now + 1s;
  } else if (!world_.is_paired()) {
    set_state_(SupState::Unpaired);
    next_try_ = now + 1s;
  } else if (world_.ping(2s)) {
    // A node started outside this host answers; never start a second one beside it.
    set_state_(SupState::External);
    next_try_ = now + 5s;
  } else if (!world_.program_present()) {
    platform::log_error(kTarget, "node sidecar not found");
    set_state_(SupState::Missing);
    next_try_ = now + 10s;
  } else if (auto pid = world_.spawn(); !pid) {
    platform::log_error(kTarget, "could not start the node: " + pid.error());
    restart_count_ = one_more(restart_count_);
    back_off(now);
  } else {
    platform::log_info(kTarget, "node started (pid " + std::to_string(*pid) + ")");
    started_at_ = now;
    quick_interval_ = kFirstQuickLook;
    quick_look_ = now + kFirstQuickLook;
    set_state_(SupState::Starting);
  }
}

}  // namespace quvo
