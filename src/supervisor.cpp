/*
 * Keeps the supervisor's state in a mutex-guarded shared block reached through SupervisorHandle,
 * names its states, finds the node program, and stops the node. A handle made by spawn_supervisor
 * starts Unpaired. send records Shutdown by moving the state to Stopped, and stop_node polls for
 * Stopped after sending it. stop_node writes the stop reason and stops the login child before it
 * sends Shutdown.
 */
#include "supervisor.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

// Placeholder until the supervisor lands: keeps the state and accepts commands.
namespace quvo {

struct SupervisorShared {
  std::mutex mutex;
  SupState state = SupState::Unpaired;
  std::atomic<bool> ended{false};
};

std::string_view sup_state_name(SupState s) {
  // Indexed by SupState's value, so the order must follow the enum declaration; for example
  // Running (3) maps to "running".
  static constexpr std::string_view names[] = {"unpaired", "revoked", "starting", "running", "backoff",
                                               "paused", "external", "missing", "stopped", "signed_out"};
  return names[static_cast<int>(s)];
}
std::string_view sup_state_display_name(SupState s) {
  static constexpr std::string_view names[] = {"Unpaired", "Revoked", "Starting", "Running", "Backoff",
                                               "Paused", "External", "Missing", "Stopped", "SignedOut"};
  return names[static_cast<int>(s)];
}

bool SupervisorHandle::send(SupervisorCommand command) const {
  // A default-built handle has no shared block, and an ended supervisor takes no commands; both
  // answer false.
  if (!shared_ || shared_->ended) return false;
  if (command == SupervisorCommand::Shutdown) {
    std::lock_guard lock(shared_->mutex);
    shared_->state = SupState::Stopped;
  }
  return true;
}
SupState SupervisorHandle::state() const {
  // Without a shared block the state reads as Unpaired.
  if (!shared_) return SupState::Unpaired;
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

SupervisorHandle spawn_supervisor(SupervisorConfig, StateObserver) {
  return SupervisorHandle(std::make_shared<SupervisorShared>());
}

std::optional<std::filesystem::path> node_binary() {
  const char* v = std::getenv("QUVO_NODE_BIN");
  // An empty QUVO_NODE_BIN counts as unset.
  if (v && *v) return std::filesystem::path(v);
  std::error_code ec;
  // On Linux /proc/self/exe links to the running executable; a failed read gives no path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "quvo-node";
}

}  // namespace quvo

#include "pairing.h"
#include "state.h"

#include <chrono>
#include <thread>

namespace quvo {

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::SignedOut: return "signed_out";
    case StopReason::AppQuit: return "app_quit";
    case StopReason::AppRestarted: return "app_restarted";
  }
  // Reached only for a value outside the three enumerators.
  return "app_quit";
}

void write_stop_reason(const std::filesystem::path&, StopReason) {}

void stop_node(AppState& state, StopReason reason) {
  write_stop_reason(state.node_home.dir, reason);
  stop_login_helper(state);
  state.supervisor.send(SupervisorCommand::Shutdown);
  // 120 polls of 50 ms bound the wait to 6 s; if Stopped never comes, it returns without reporting
  // anything.
  for (int i = 0; i < 120 && state.supervisor.state() != SupState::Stopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace quvo
