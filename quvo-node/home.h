#pragma once
// The node home folder: the files the node keeps there and the small readers and writers for them.
//
// Files the host relies on (their names are fixed; the host reads them):
//   tokens.json, paired.json  credentials / pairing record; either one present means "paired"
//   revoked.json              present when the account revoked this computer
//   link.json                 the node's link record: {"state", "since", "next_retry_s", "last_error"}
//   config.json               {"api_url": ..., "policy": {"terminal_confinement": "strict" | "off"}}
//   control.token             the local API token, mode 0600
//   node.endpoint             {"host":"127.0.0.1","port":N}, the loopback TCP address of the local API
//   node.sock                 the Unix socket of the local API, mode 0600
//   stop-reason.json          written by the host before it stops the node: {"at": secs, "reason": ...}
// Files of the node alone: state.json (settings, workspaces, approvals), state.lock, node.lock
// (held by the running node), coder-keys.json (mode 0600).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/json.h"

namespace quvo::node {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Home {
  fs::path dir;
  fs::path file(std::string_view name) const { return dir / std::string(name); }
};

// The pairing record that `login` writes to paired.json. Any object counts as paired; these
// members are read when they hold non-empty strings.
struct PairedRecord {
  std::string device_id;  // "deviceId"
  std::string name;       // "name": the computer's display name chosen at pairing
};

bool is_file(const fs::path& path);
// Whole file as text; nullopt when it is missing, unreadable, not a regular file or over 4 MiB.
std::optional<std::string> read_text(const fs::path& path);
// Parses the file as JSON; nullopt when missing, unreadable or not JSON.
std::optional<Json> read_json(const fs::path& path);

// Writes `bytes` through a temporary sibling (NAME.tmp.PID.N) and a rename. The file is created with
// mode 0600 and never exists with wider permissions.
std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes);

// Creates the node home (mode 0700) when it does not exist yet.
std::expected<void, std::string> ensure_home(const Home& home);

// The service a home that names none in config.json is paired with.
inline constexpr std::string_view kProductionApiUrl = "https://api.morlu.ai";

// By the rule the host reads the home with (node/home_rules.h): tokens.json or paired.json is a
// regular file and, when `expected_api_url` is given, config.json names that service.
bool is_paired(const Home& home, std::string_view expected_api_url = {});
bool is_revoked(const Home& home);
PairedRecord read_paired(const Home& home);

// The computer's name: the pairing record's name, else the host name, else "This computer".
std::string computer_name(const Home& home);

// Why the host stopped the node, read from stop-reason.json. Only the three reasons the host
// writes are accepted; anything else (missing, malformed, other reason) gives nullopt.
struct StopReason {
  std::string reason;  // "signed_out", "app_quit" or "app_restarted"
  double at = 0;       // seconds since the epoch
};
std::optional<StopReason> read_stop_reason(const Home& home);

// Writes config.json with the default policy when it does not exist; an existing file is left as
// it is, since the host edits its policy.
void ensure_config(const Home& home);
// "/policy/terminal_confinement" is "off".
bool full_access(const Home& home);

// Wall-clock seconds since the epoch with a fractional part.
double now_seconds();

}  // namespace quvo::node
