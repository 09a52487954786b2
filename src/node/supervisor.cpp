/*
 * Runs the node supervisor on a detached thread where a SupervisorMachine decides when to spawn,
 * check or kill the node's run child through NodeWorld. Commands reach it through an unbounded
 * queue in SupervisorShared: send pushes under channel_mutex and wakes the thread. The thread
 * waits until the machine's next check is due or a command arrives, applies the command, then runs
 * a check. The published SupState lives under its own mutex, and the observer hears each change.
 * Once the last SupervisorSender is destroyed or Shutdown arrives, the loop kills the child,
 * refuses further sends and publishes Stopped, which stop_node waits for.
 */
#include "node/supervisor.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/state.h"
#include "node/home_files.h"
#include "node/local_api.h"
#include "node/pairing.h"
#include "node/supervisor_machine.h"
#include "platform/base/atomic_write.h"
#include "platform/base/log.h"

namespace quvo {

// The channel (many senders, one receiver, unbounded) and the published state.
struct SupervisorShared {
  std::mutex channel_mutex;
  std::condition_variable channel_cv;
  std::deque<SupervisorCommand> queue;
  bool closed = false;  // every handle is gone
  bool ended = false;   // the thread is gone; sends fail

  // Kept apart from channel_mutex, so state() and set_state never wait on senders or on the
  // waiting loop.
  mutable std::mutex state_mutex;
  SupState state = SupState::Unpaired;
};

// Handles share it through shared_ptr. When the last one goes, its destructor marks the channel
// closed and wakes the loop, which receive turns into Shutdown. Copying is deleted so that only
// one destructor runs.
struct SupervisorSender {
  explicit SupervisorSender(std::shared_ptr<SupervisorShared> s) : shared(std::move(s)) {}
  SupervisorSender(const SupervisorSender&) = delete;
  SupervisorSender& operator=(const SupervisorSender&) = delete;
  std::shared_ptr<SupervisorShared> shared;
  ~SupervisorSender() {
    {
      std::lock_guard lock(shared->channel_mutex);
      shared->closed = true;
    }
    shared->channel_cv.notify_one();
  }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "quvo_desktop_lib::supervisor";

// The real node: files of the node home, the local API and the `run` child in its slot.
class NodeWorld final : public SupervisorWorld {
 public:
  // Holds the config and at most one run child. It lives on the supervisor thread's stack, so only
  // that thread calls it.
  explicit NodeWorld(SupervisorConfig config) : config_(std::move(config)) {}

  bool is_revoked() override { return quvo::is_revoked(config_.home); }
  bool is_paired() override { return quvo::is_paired(config_.home); }
  bool ping(std::chrono::milliseconds timeout) override {
    return node_call(config_.home, "ping", Json::object(), timeout).has_value();
  }
  bool program_present() override { return config_.program && regular_file_exists(*config_.program); }
  std::expected<int, std::string> spawn() override {
    // The hook runs before every spawn attempt, including ones that then fail.
    if (config_.launch_hook) config_.launch_hook();
    auto child = spawn_node(*config_.program, config_.home.dir, config_.log_file);
    if (!child) return std::unexpected(child.error());
    child_.emplace(std::move(*child));
    return child_->pid();
  }
  bool has_child() override { return child_.has_value(); }
  // Needs a child in the slot. try_wait does not block: an engaged status means the child exited
  // and the slot is freed, and an empty one means it still runs.
  std::expected<std::optional<platform::ExitStatus>, std::string> reap_child() override {
    auto status = child_->try_wait();
    if (!status) return std::unexpected(platform::os_error_text(status.error()));
    if (*status) child_.reset();
    return *status;
  }
  void kill_child() override { kill_node(child_); }

 private:
  SupervisorConfig config_;
  std::optional<platform::Child> child_;
};

void set_state(SupervisorShared& shared, const StateObserver& observer, SupState next) {
  {
    std::lock_guard lock(shared.state_mutex);
    // Equal states stop here, so the observer hears only real transitions and is called outside
    // the lock.
    if (shared.state == next) return;
    shared.state = next;
  }
  if (observer) observer(next);
}

// The next command, none after `timeout`; Shutdown once every handle is gone.
std::optional<SupervisorCommand> receive(SupervisorShared& shared, Clock::duration timeout) {
  std::unique_lock lock(shared.channel_mutex);
  // The predicate covers spurious wake-ups. Queued commands are drained before closed is honoured,
  // so commands sent just before the last handle went still run.
  shared.channel_cv.wait_for(lock, timeout, [&] { return !shared.queue.empty() || shared.closed; });
  if (!shared.queue.empty()) {
    const auto command = shared.queue.front();
    shared.queue.pop_front();
    return command;
  }
  if (shared.closed) return SupervisorCommand::Shutdown;
  return std::nullopt;
}

void supervisor_loop(std::shared_ptr<SupervisorShared> shared, SupervisorConfig config, StateObserver observer) {
  pthread_setname_np(pthread_self(), "node-supervisor");
  const bool signed_in = config.signed_in;
  const auto wait_hook = config.wait_hook;
  NodeWorld world(std::move(config));
  // The machine publishes through set_state, so the observer runs on this thread.
  SupervisorMachine machine(world, signed_in, Clock::now(), [&](SupState s) { set_state(*shared, observer, s); });
  for (;;) {
    const auto wait = machine.wait_for_next_check(Clock::now());
    if (wait_hook) wait_hook(wait);
    // A nullopt means the wait ran out with no command, and only the check below runs.
    const auto command = receive(*shared, wait);
    if (command == SupervisorCommand::Shutdown) {
      // The child is killed before ended is set. From then on send returns false, and the queued
      // commands are dropped.
      world.kill_child();
      {
        std::lock_guard lock(shared->channel_mutex);
        shared->ended = true;
        shared->queue.clear();
      }
      set_state(*shared, observer, SupState::Stopped);
      return;
    }
    if (command) machine.command(*command, Clock::now());
    // A check follows every wake-up, so a command's effect is acted on without waiting for the
    // next due time.
    machine.check(Clock::now());
  }
}

}  // namespace

std::string_view sup_state_name(SupState s) {
  // Indexed by SupState's value, so the order must match the enum's declaration.
  static constexpr std::string_view names[] = {"unpaired", "revoked",  "starting", "running", "backoff",
                                               "paused",   "external", "missing",  "stopped", "signed_out"};
  return names[static_cast<int>(s)];
}

std::string_view sup_state_display_name(SupState s) {
  static constexpr std::string_view names[] = {"Unpaired", "Revoked",  "Starting", "Running", "Backoff",
                                               "Paused",   "External", "Missing",  "Stopped", "SignedOut"};
  return names[static_cast<int>(s)];
}

// A handle with no thread: ended is set so every send fails, while state() reports the given
// state.
SupervisorHandle SupervisorHandle::detached(SupState state) {
  SupervisorHandle handle;
  handle.shared_ = std::make_shared<SupervisorShared>();
  handle.shared_->ended = true;
  handle.shared_->state = state;
  return handle;
}

// Like detached, but sends succeed and pile up unread in the queue, where take_queued_for_tests
// finds them.
SupervisorHandle SupervisorHandle::unattended(SupState state) {
  SupervisorHandle handle = detached(state);
  handle.shared_->ended = false;
  return handle;
}

std::vector<SupervisorCommand> SupervisorHandle::take_queued_for_tests() const {
  if (!shared_) return {};
  std::lock_guard lock(shared_->channel_mutex);
  std::vector<SupervisorCommand> taken(shared_->queue.begin(), shared_->queue.end());
  shared_->queue.clear();
  return taken;
}

bool SupervisorHandle::send(SupervisorCommand command) const {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->channel_mutex);
    if (shared_->ended) return false;
    shared_->queue.push_back(command);
  }
  shared_->channel_cv.notify_one();
  return true;
}

SupState SupervisorHandle::state() const {
  // A default handle with no shared state reports Unpaired and refuses every send.
  if (!shared_) return SupState::Unpaired;
  std::lock_guard lock(shared_->state_mutex);
  return shared_->state;
}

SupervisorHandle spawn_supervisor(SupervisorConfig config, StateObserver observer) {
  SupervisorHandle handle;
  handle.shared_ = std::make_shared<SupervisorShared>();
  // The handle and its copies hold the only sender. Destroying them all shuts the loop down.
  handle.sender_ = std::make_shared<SupervisorSender>(handle.shared_);
  try {
    std::thread(supervisor_loop, handle.shared_, std::move(config), std::move(observer)).detach();
  } catch (const std::system_error&) {
    platform::log_error(kTarget, "spawn supervisor thread");
    std::fputs("spawn supervisor thread\n", stderr);
    std::abort();
  }
  return handle;
}

std::chrono::nanoseconds restart_backoff(uint32_t n, uint64_t clock_nanos, uint32_t pid) {
  // The base doubles with each restart up to 32 s at n = 5 and is held at 60 s from n = 6. It is
  // then scaled by a factor between 0.8 and just under 1.2. For example, n = 3 gives 8 s, so the
  // delay falls between 6.4 s and 9.6 s.
  const double base = n >= 6 ? 60.0 : static_cast<double>(1u << n);
  // Mixing the pid into the clock gives processes that restart at the same instant different
  // delays. Bits 11 and up of the product, taken modulo 1 000 000, give u in [0, 1).
  const uint64_t x = (clock_nanos ^ (static_cast<uint64_t>(pid) << 16)) * 0x9E3779B97F4A7C15ull;
  const double u = static_cast<double>((x >> 11) % 1'000'000) / 1'000'000.0;
  return std::chrono::nanoseconds(static_cast<int64_t>(base * (0.8 + 0.4 * u) * 1e9));
}

std::chrono::nanoseconds restart_backoff(uint32_t n) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Only the nanoseconds within the current second feed the jitter; a clock set before the epoch
  // gives 0.
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return restart_backoff(n, static_cast<uint64_t>(nanos), static_cast<uint32_t>(::getpid()));
}

SupState supervisor_state(const AppState& state) { return state.supervisor.state(); }

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::SignedOut: return "signed_out";
    case StopReason::AppQuit: return "app_quit";
    case StopReason::AppRestarted: return "app_restarted";
  }
  // Reached only for a value outside the enum, which then reads as app_quit.
  return "app_quit";
}

void write_stop_reason(const std::filesystem::path& dir, StopReason reason) {
  if (dir.empty()) return;  // no node home: never the working folder
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds plus the fraction of the current second, so 12 s and 250 000 000 ns give 12.25.
  // A clock set before the epoch writes 0.
  const double at =
      since_epoch.count() < 0
          ? 0.0
          : static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()) +
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                    1'000'000'000) /
                    1e9;
  nlohmann::json doc = {{"reason", stop_reason_name(reason)}, {"at", at}};  // sorted: "at" first
  (void)write_file_atomic(dir / node_home::kStopReasonFile, doc.dump());
}

void stop_node(AppState& state, StopReason reason) {
  // The reason is written first. Then a running login child is stopped, which can take about 3 s.
  // Then Shutdown is sent, and the call blocks until Stopped or until 6 s pass, with a timeout
  // ignored.
  write_stop_reason(state.node_home.dir, reason);
  stop_login_helper(state);
  state.supervisor.send(SupervisorCommand::Shutdown);
  (void)wait_until_stopped(
      state.supervisor, [] { return Clock::now(); }, [](Clock::duration d) { std::this_thread::sleep_for(d); });
}

bool wait_until_stopped(const SupervisorHandle& supervisor, const std::function<Clock::time_point()>& now,
                        const std::function<void(Clock::duration)>& sleep) {
  const auto start = now();
  for (;;) {
    if (supervisor.state() == SupState::Stopped) return true;
    // Polls every 50 ms and gives up after 6 s. Taking now and sleep as parameters lets a caller
    // supply its own clock.
    if (now() - start >= 6s) return false;
    sleep(50ms);
  }
}

}  // namespace quvo
