#pragma once
// The "node-supervisor" thread: owns the node child, restarts it with back-off, and is driven only
// through its command channel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "nodehome.h"

namespace quvo {

enum class SupervisorCommand : uint8_t { SignedOut = 0, SignedIn = 1, Start = 2, Stop = 3, Restart = 4, Shutdown = 5 };

enum class SupState : uint8_t { Unpaired, Revoked, Starting, Running, Backoff, Paused, External, Missing, Stopped, SignedOut };

std::string_view sup_state_name(SupState s);          // snake-case JSON name
std::string_view sup_state_display_name(SupState s);  // "Unpaired", "SignedOut", ...

struct SupervisorShared;  // the channel and the state, shared with the thread

// The control handle: the command sender and the shared state. Cheap to copy.
class SupervisorHandle {
 public:
  SupervisorHandle() = default;
  explicit SupervisorHandle(std::shared_ptr<SupervisorShared> shared) : shared_(std::move(shared)) {}
  // Enqueues the command; false when the supervisor has ended. Never waits.
  bool send(SupervisorCommand command) const;
  SupState state() const;
  const std::shared_ptr<SupervisorShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<SupervisorShared> shared_;
};

struct SupervisorConfig {
  NodeHome home;
  std::filesystem::path log_file;
  std::optional<std::filesystem::path> program;
  bool signed_in = true;
  std::function<void()> launch_hook;  // left empty by the setup hook
};

using StateObserver = std::function<void(SupState)>;

// Starts the thread "node-supervisor"; it runs detached.
SupervisorHandle spawn_supervisor(SupervisorConfig config, StateObserver observer);

// QUVO_NODE_BIN when set and not empty, else quvo-node beside the running executable.
std::optional<std::filesystem::path> node_binary();

}  // namespace quvo

namespace quvo {

struct AppState;

// Why the node was stopped; written to stop-reason.json in the node home.
enum class StopReason { SignedOut, AppQuit, AppRestarted };
std::string_view stop_reason_name(StopReason reason);  // "signed_out", "app_quit", "app_restarted"

// Writes stop-reason.json in `dir` through a ".tmp" sibling; failures are ignored.
void write_stop_reason(const std::filesystem::path& dir, StopReason reason);

// Writes the stop reason, stops a running login child, sends Shutdown and waits up to 6 s in 50 ms
// steps for the supervisor to reach `stopped`.
void stop_node(AppState& state, StopReason reason);

}  // namespace quvo
