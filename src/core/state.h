#pragma once
// AppState: the one shared state of the running program. Built once by the setup hook, registered
// with the application and alive until the process ends. Each mutex guards one field and is held only
// to copy, test or swap its value, never two at once.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/env.h"
#include "backend/server.h"
#include "core/shared_types.h"
#include "platform/base/json.h"

namespace quvo {

template <class T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};

  T copy() const {
    std::lock_guard lock(mutex);
    return value;
  }
  // Puts `next` in and answers what was there.
  T swap(T next) {
    std::lock_guard lock(mutex);
    std::swap(value, next);
    return next;
  }
};

struct HeldEvent {
  std::string name;
  Json payload;
};

struct ApprovalState {
  std::optional<Json> current;
  std::set<std::string> decided;
};

class ApprovalKey;  // the platform approver key; never present on Linux
class PairingSession;

// A lock with one permit whose waiters are served in order of arrival.
class FairLock {
 public:
  void lock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  unsigned long long next_ticket_ = 0, serving_ = 0;
};

struct AppState {
  SupervisorHandle supervisor;
  Environment server_config;
  NodeHome node_home;
  std::filesystem::path data_dir;  // the per-user data folder; empty when there is none
  std::filesystem::path log_dir;   // empty when there is no data folder
  std::optional<ServerChoice> chosen_server;
  Guarded<PairingStatus> pairing_status;
  Guarded<Snapshot> status_cache;
  Guarded<PathSet> picked_files;
  Guarded<ApprovalState> approval_state;
  std::shared_ptr<ApprovalKey> approval_key;
  Guarded<std::vector<HeldEvent>> held_events;
  Guarded<std::optional<PendingUpdate>> pending_update;
  FairLock update_gate;
  std::atomic<bool> installing_update{false};                // one update_install at a time
  Guarded<std::shared_ptr<PairingSession>> pairing_session;  // the running pairing, if any
  std::atomic<uint64_t> pairing_generation{0};
  std::atomic<bool> tray_present{false};
  std::atomic<bool> main_ready{false};
};

}  // namespace quvo
