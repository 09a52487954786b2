#pragma once
// Pairing this computer with the account: the flow around the node's `login` child (start, the
// plain-output rerun for an old node, the outcome and the steps after a success), cancelling it, and
// the pairing status that the pages follow through the "pairing" event.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "node/login_child.h"
#include "node/login_protocol.h"
#include "platform/app/app.h"

namespace quvo {

struct AppState;

// One pairing, from pair_start until its outcome is set, through the rerun when there is one. Its
// generation orders it among the pairings of this process, so that nothing of an earlier pairing
// (a late outcome, a late stop) can touch a later one.
class PairingSession {
 public:
  explicit PairingSession(uint64_t generation, std::optional<std::string> paired_before = std::nullopt)
      : generation_(generation), paired_before_(std::move(paired_before)) {}

  uint64_t generation() const { return generation_; }
  // The home's paired.json when the pairing started: a different one afterwards is this pairing's.
  const std::optional<std::string>& paired_before() const { return paired_before_; }
  // The login child of the current attempt.
  std::shared_ptr<LoginProcess> process() const;
  void set_process(std::shared_ptr<LoginProcess> process);
  // Set when the child is stopped on request; read and cleared once its output has ended.
  std::atomic<bool> cancelled{false};

 private:
  const uint64_t generation_;
  const std::optional<std::string> paired_before_;
  mutable std::mutex mutex_;
  std::shared_ptr<LoginProcess> process_;
};

inline constexpr const char* kPairingInProgressText = "Pairing is already in progress.";
// What the user is told when the login child ends without saying how the pairing went.
inline constexpr const char* kHelperFloodedText =
    "The Quvo AI helper printed far more than pairing needs, so it was stopped. Try again.";
inline constexpr const char* kHelperHungText =
    "The Quvo AI helper stopped responding during pairing, so it was stopped. Try again.";
inline constexpr const char* kHelperCrashedText = "The Quvo AI helper quit unexpectedly during pairing. Try again.";
// Followed by the exit code and "). Try again."
inline constexpr const char* kHelperQuitText = "The Quvo AI helper stopped before pairing finished (exit code ";
// `local_login` always fails on this system: connecting automatically exists only in the service's
// macOS host, and the web client shows the service's sentence for that, as it is, in an error notice.
inline constexpr const char* kLocalLoginText =
    "Connecting automatically works on macOS for now. Paste a token or use the code option instead.";

// The body of pair_start: refuses while a pairing runs or when the node program is missing; with
// `force` stops the node first; starts the login child and the pairing thread; the status becomes
// "starting". `app` may be null, and then no event is sent and start at login is left alone.
std::expected<void, std::string> start_pairing(platform::App* app, const std::shared_ptr<AppState>& state, bool force);

// The body of pair_cancel: tells the backend when a code is out, and stops the login child on a
// thread of its own. The pairing thread then sets "cancelled". Returns at once.
void cancel_pairing(platform::App* app, const std::shared_ptr<AppState>& state);

PairingStatus get_pairing_status(const AppState& state);

// Stores the status, unless it comes from an earlier pairing than the stored one, and sends it as
// "pairing" to every app window.
void set_pairing_status(platform::App* app, AppState& state, PairingStatus status);

// Stops the running login child, if any: SIGTERM to its group, SIGKILL to what is left after 3 s.
// Blocks for at most about 3 s and holds no lock meanwhile.
void stop_login_helper(AppState& state);

// POSTs {"pairingId": id} to `url` with a 5 s limit; the answer and any failure are ignored.
void post_pair_cancel(const std::string& url, const std::string& pairing_id);

}  // namespace quvo
