#pragma once
// The "node-poller" thread: every 700 ms it asks the node for its pending approvals, now and then for a
// fresh status, builds a Snapshot, keeps it in AppState's status_cache, and hands the outcome to the
// listener it was started with, which tells the tray, the app windows and the approval queue.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "node/snapshot.h"
#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

// The fresh status ticks: every 4th while the main window is on screen, else every 20th.
inline uint32_t poll_period(bool main_window_shown) { return main_window_shown ? 4 : 20; }

// The main window exists, is visible and is not minimized (asked on the main thread).
bool main_window_shown(platform::App& app);

// {"fresh": true}
Json fresh_status_params();

// The parts of a snapshot whose change is announced.
struct ChangeKey {
  SupState helper;
  bool paired, reachable;
  Tray tray;
  uint64_t approvals;
  bool revoked;
  std::optional<std::string> link_state;  // link's "state" when a string
  std::optional<std::string> viewing;     // viewing_text of status
  bool operator==(const ChangeKey&) const = default;
};
ChangeKey change_key(const Snapshot& s);

struct PollOutcome {
  Snapshot snapshot;
  bool changed = false;            // the change key differs from the previous snapshot's
  Json approvals = Json::array();  // the node's pending approvals, empty when it gave none
};

// One tick on the state alone: the node calls, the new snapshot stored in status_cache, and what the
// application must hear of it.
PollOutcome poll_once(AppState& state, bool fresh);

// Hears every tick's outcome on the poller thread.
using PollListener = std::function<void(platform::App& app, const PollOutcome& outcome)>;

// Starts the detached thread "node-poller"; it ends at its first wake-up after the supervisor stopped.
// Call it once, after AppState is registered.
void spawn_poller(platform::App& app, PollListener listener);

}  // namespace quvo
