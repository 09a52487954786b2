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

#include "core/shared_types.h"
#include "node/home.h"
#include "node/nodeproc.h"

namespace quvo {

std::string_view sup_state_name(SupState s);          // snake-case JSON name
std::string_view sup_state_display_name(SupState s);  // "Unpaired", "SignedOut", ...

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
