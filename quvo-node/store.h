#pragma once
// The node's own settings and queues, kept in state.json in the node home. The running node and
// the command-line sub-commands share the file, so every change is a read, change and atomic write
// under an exclusive lock (state.lock) that serialises threads and processes alike.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "home.h"

namespace quvo::node {

struct NodeState {
  std::vector<std::string> workspaces;  // folders the node may work in, absolute and normalised
  std::vector<std::string> apps;        // application ids the node may use
  std::vector<std::string> browsers;    // browser ids switched on
  bool approval = true;                 // ask before acting on this computer
  bool stopped = false;                 // the user stopped the node acting here
  bool runner_enabled = false;
  bool runner_preferred = false;
  std::string approver_key;        // enrolled approver public key (base64url), empty when none
  Json approvals = Json::array();  // pending approvals, oldest first
  int64_t next_approval_id = 1;
  Json activity = Json::array();  // what the node did here: {"ts", "tool", "summary"}
  Json last_stop = nullptr;       // {"reason", "at"} of the last time the node was stopped
};

inline constexpr size_t kActivityLimit = 200;

// Reads the state without the lock; a missing or damaged file gives the defaults.
NodeState load_state(const Home& home);

// Runs `change` on the current state under the lock and writes the state back when it returns
// true. The error is the user's sentence when the state cannot be written.
std::expected<void, std::string> update_state(const Home& home, const std::function<bool(NodeState&)>& change);

// Coding-agent API keys, agent id -> key, in coder-keys.json (mode 0600). Keys never leave the
// node through its API.
std::map<std::string, std::string> load_coder_keys(const Home& home);
std::expected<void, std::string> update_coder_keys(
    const Home& home, const std::function<bool(std::map<std::string, std::string>&)>& change);

// Appends one activity item, dropping the oldest beyond kActivityLimit.
void add_activity(NodeState& state, std::string tool, std::string summary);

}  // namespace quvo::node
