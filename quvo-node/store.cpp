/*
 * Keeps the node's state in state.json and the coder keys in coder-keys.json inside the home.
 * Reading is lenient: each field is taken only when it has the expected JSON type, so a damaged
 * file yields defaults for whatever is wrong instead of an error. Each update reads, changes and
 * writes under StateLock, which orders this process's threads with a mutex and other processes
 * with a flock on state.lock; a change that returns false writes nothing.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

namespace quvo::node {

namespace {

// flock conflicts between open file descriptions, so it also orders the threads of one process;
// the mutex only keeps them from queueing on the kernel lock.
std::mutex& process_lock() {
  // A function-local static is built once, on its first call, even when several threads call at
  // the same time.
  static std::mutex m;
  return m;
}

// Members are initialized in declaration order, so the mutex is held before state.lock is opened
// and is released only after the destructor has closed the descriptor. If the open or the flock
// fails, only the mutex is held.
class StateLock {
 public:
  explicit StateLock(const Home& home) : guard_(process_lock()) {
    fd_ = ::open(home.file("state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// A missing key or a non-array value gives an empty list, and non-string items are skipped: ["a",
// 3, "b"] gives a and b.
std::vector<std::string> strings_of(const Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

bool bool_of(const Json& doc, const char* key, bool fallback) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

Json to_json(const NodeState& s) {
  return Json{{"workspaces", s.workspaces},
              {"apps", s.apps},
              {"browsers", s.browsers},
              {"approval", s.approval},
              {"stopped", s.stopped},
              {"runner", {{"enabled", s.runner_enabled}, {"preferred", s.runner_preferred}}},
              {"approver_key", s.approver_key},
              {"approvals", s.approvals},
              {"next_approval_id", s.next_approval_id},
              {"activity", s.activity},
              {"last_stop", s.last_stop}};
}

NodeState from_json(const Json& doc) {
  NodeState s;
  if (!doc.is_object()) return s;
  s.workspaces = strings_of(doc, "workspaces");
  s.apps = strings_of(doc, "apps");
  s.browsers = strings_of(doc, "browsers");
  s.approval = bool_of(doc, "approval", s.approval);
  s.stopped = bool_of(doc, "stopped", s.stopped);
  if (auto r = doc.find("runner"); r != doc.end() && r->is_object()) {
    // Inside a runner object, an absent flag reads as false, not as the NodeState default.
    s.runner_enabled = bool_of(*r, "enabled", false);
    s.runner_preferred = bool_of(*r, "preferred", false);
  }
  if (auto k = doc.find("approver_key"); k != doc.end() && k->is_string()) s.approver_key = k->get<std::string>();
  // Only well-formed requests are kept, so a damaged entry cannot break the listing.
  if (auto a = doc.find("approvals"); a != doc.end() && a->is_array())
    for (const auto& approval : *a)
      if (approval.is_object() && approval.contains("id") && approval["id"].is_number_integer())
        s.approvals.push_back(approval);
  // Clamped to at least 1: a stored 0 or -5 reads as 1, while a stored 7 stays 7.
  if (auto n = doc.find("next_approval_id"); n != doc.end() && n->is_number_integer())
    s.next_approval_id = std::max<int64_t>(1, n->get<int64_t>());
  if (auto a = doc.find("activity"); a != doc.end() && a->is_array()) s.activity = *a;
  if (auto l = doc.find("last_stop"); l != doc.end() && l->is_object()) s.last_stop = *l;
  return s;
}

}  // namespace

NodeState load_state(const Home& home) {
  auto doc = read_json(home.file("state.json"));
  return doc ? from_json(*doc) : NodeState{};
}

std::expected<void, std::string> update_state(const Home& home, const std::function<bool(NodeState&)>& change) {
  if (auto made = ensure_home(home); !made) return made;
  StateLock lock(home);
  NodeState state = load_state(home);
  // A change that returns false leaves the file untouched and still counts as success.
  if (!change(state)) return {};
  return write_private_file(home.file("state.json"), to_json(state).dump(2));
}

std::map<std::string, std::string> load_coder_keys(const Home& home) {
  std::map<std::string, std::string> keys;
  auto doc = read_json(home.file("coder-keys.json"));
  if (!doc || !doc->is_object()) return keys;
  for (const auto& [agent, key] : doc->items())
    if (key.is_string()) keys[agent] = key.get<std::string>();
  return keys;
}

std::expected<void, std::string> update_coder_keys(
    const Home& home, const std::function<bool(std::map<std::string, std::string>&)>& change) {
  if (auto made = ensure_home(home); !made) return made;
  StateLock lock(home);
  auto keys = load_coder_keys(home);
  if (!change(keys)) return {};
  Json doc = Json::object();
  // The map is ordered, so the written keys come out sorted by agent name.
  for (const auto& [agent, key] : keys) doc[agent] = key;
  return write_private_file(home.file("coder-keys.json"), doc.dump(2));
}

void add_activity(NodeState& state, std::string tool, std::string summary) {
  // Erasing from the front removes the oldest entries first. A loop is used rather than a single
  // erase so it also trims a list loaded longer than kActivityLimit, since the activity array is
  // taken from the file unchecked.
  state.activity.push_back({{"ts", now_seconds()}, {"tool", std::move(tool)}, {"summary", std::move(summary)}});
  while (state.activity.size() > kActivityLimit) state.activity.erase(state.activity.begin());
}

}  // namespace quvo::node
