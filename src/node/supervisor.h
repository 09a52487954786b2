#pragma once
// The "node-supervisor" thread: the only owner of the node's `run` child and the only writer of the
// supervisor state. It starts the node when it should run, pings it, restarts it with a jittered
// back-off when it ends, and is driven only through its command channel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "node/home.h"
#include "node/nodeproc.h"

namespace quvo {

enum class SupervisorCommand : uint8_t { SignedOut = 0, SignedIn = 1, Start = 2, Stop = 3, Restart = 4, Shutdown = 5 };

enum class SupState : uint8_t {
  Unpaired,
  Revoked,
  Starting,
  Running,
  Backoff,
  Paused,
  External,
  Missing,
  Stopped,
  SignedOut
};

std::string_view sup_state_name(SupState s);          // snake-case JSON name
std::string_view sup_state_display_name(SupState s);  // "Unpaired", "SignedOut", ...

struct SupervisorShared;  // the channel and the state, shared with the thread
struct SupervisorSender;  // closes the channel when the last handle is gone
struct SupervisorConfig;

// Called on the supervisor thread, outside the state lock, once for every change of state.
using StateObserver = std::function<void(SupState)>;

// The control handle: the command sender and the shared state. Cheap to copy.
class SupervisorHandle {
 public:
  SupervisorHandle() = default;
  // A handle with no thread behind it, holding `state`; every send fails.
  static SupervisorHandle detached(SupState state);
  // A handle with no thread behind it that keeps what is sent; for tests that check the commands.
  static SupervisorHandle unattended(SupState state);
  // Takes the commands sent and not yet handled, oldest first; for tests.
  std::vector<SupervisorCommand> take_queued_for_tests() const;
  // Enqueues the command; false when the supervisor has ended. Never waits.
  bool send(SupervisorCommand command) const;
  SupState state() const;
  const std::shared_ptr<SupervisorShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SupervisorShared> shared_;
  std::shared_ptr<SupervisorSender> sender_;
  friend SupervisorHandle spawn_supervisor(SupervisorConfig config, StateObserver observer);
};

struct SupervisorConfig {
  NodeHome home;
  std::filesystem::path log_file;  // node.log in the per-user log folder, which must exist; empty: none
  std::optional<std::filesystem::path> program;
  bool signed_in = true;
  std::function<void()> launch_hook;  // run on the supervisor thread before each start; left empty by setup
  // Run on the supervisor thread with each wait for a command it is about to take; left empty by setup.
  std::function<void(std::chrono::steady_clock::duration)> wait_hook;
};

// Starts the detached thread "node-supervisor" in the state "unpaired".
SupervisorHandle spawn_supervisor(SupervisorConfig config, StateObserver observer);

// The delay before the next start after `restart_count` failures: 2^min(n,6) s capped at 60 s,
// times a jitter of 0.8 to 1.2 drawn from the wall clock's nanoseconds and the process id.
std::chrono::nanoseconds restart_backoff(uint32_t restart_count);
std::chrono::nanoseconds restart_backoff(uint32_t restart_count, uint64_t clock_nanos, uint32_t pid);

}  // namespace quvo

namespace quvo {

struct AppState;

SupState supervisor_state(const AppState& state);

// Why the node was stopped; written to stop-reason.json in the node home.
enum class StopReason { SignedOut, AppQuit, AppRestarted };
std::string_view stop_reason_name(StopReason reason);  // "signed_out", "app_quit", "app_restarted"

// Writes {"at":<epoch seconds>,"reason":...} to stop-reason.json in `dir` with write_file_atomic;
// failures are ignored and the folder is not created.
void write_stop_reason(const std::filesystem::path& dir, StopReason reason);

// Writes the stop reason, stops a running login child, sends Shutdown and waits up to 6 s in 50 ms
// steps for the supervisor to reach `stopped`.
void stop_node(AppState& state, StopReason reason);

// stop_node's wait: looks at the state every 50 ms until it is `stopped`, for at most 6 s; whether it
// stopped. `now` and `sleep` are the steady clock and a sleep of the calling thread but in tests.
bool wait_until_stopped(const SupervisorHandle& supervisor,
                        const std::function<std::chrono::steady_clock::time_point()>& now,
                        const std::function<void(std::chrono::steady_clock::duration)>& sleep);

}  // namespace quvo
