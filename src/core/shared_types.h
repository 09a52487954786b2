#pragma once
// The types AppState holds, which the subsystems that fill and read them share. Each subsystem defines
// the member functions of its own: the files/ set of picked paths, the node/ supervisor's handle and
// viewing_text in node/snapshot.cpp.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/json.h"
#include "platform/update/release_manifest.h"

namespace quvo {

// ---- the node's home and its supervisor (node/) ----

struct NodeHome {
  std::filesystem::path dir;
  std::string expected_api_url;  // the API URL the node must be configured for; empty: not known yet
};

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

// ---- what the poller last saw of the node (node/) ----

enum class Tray : uint8_t { NotConnected = 0, Connected = 1, Paused = 2, NeedsApproval = 3 };

struct Snapshot {
  SupState helper = SupState::Unpaired;
  bool paired = false;
  bool reachable = false;
  Json status = nullptr;  // the node's answer to "status", or null
  uint64_t approvals = 0;
  Tray tray = Tray::NotConnected;
  bool revoked = false;
  Json link = nullptr;  // an object, or null

  bool operator==(const Snapshot&) const = default;
};

// "Being viewed from <viewer>" while the status reports active screen viewing, else none.
std::optional<std::string> viewing_text(const Json& status);

// ---- pairing (node/) ----

// The pairing status. States: "idle", "starting", "code", "approved", "done", "failed", "cancelled".
struct PairingStatus {
  std::string state = "idle";
  std::optional<std::string> code, url, reason, message;
  std::optional<uint64_t> expiresIn, shownAt;
  std::optional<std::string> approvedBy;
  std::optional<std::string> pairing_id;  // kept for the cancel request; never sent to the pages
  uint64_t generation = 0;                // the pairing it belongs to (0: none yet); never sent

  bool operator==(const PairingStatus&) const = default;
};

// ---- picked files (files/) ----

// Which file a path named when the user chose it. A path is read or written only while it still names
// that file, so that a file swapped for a link or another file between choosing and use is refused.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// A set of paths compared component by component: repeated and trailing separators and inner "."
// names do not count; ".." and letter case do. Each path keeps the identity of its file.
class PathSet {
 public:
  void insert(const std::filesystem::path& path, FileIdentity identity);
  // Records the file the path names now (following links); a path that names nothing is left out.
  void insert(const std::filesystem::path& path);
  std::optional<FileIdentity> find(const std::filesystem::path& path) const;
  bool contains(const std::filesystem::path& path) const { return find(path).has_value(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::filesystem::path, FileIdentity>> entries_;
};

// ---- self-update (update/) ----

// A downloaded, verified release waiting for update_install; kept in memory only.
struct PendingUpdate {
  platform::Release update;
  std::string bytes;
};

}  // namespace quvo
