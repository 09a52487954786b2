#pragma once
// The computer-access state: one picture of this computer for the web client, built fresh on every
// request from the node home, the running node's local API and, for the full picture, the node's
// `workspaces list`. Also the readers of the node's answers that the other computer commands share.
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node/local_api.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

// One application the node found on this computer.
struct InstalledApp {
  std::string id;
  std::string name;
  bool never = false;  // can never be allowed
  bool operator==(const InstalledApp&) const = default;
};
Json to_json(const InstalledApp& app);

// One shared folder: a node workspace (enabled) or a folder the user switched off (disabled).
struct Folder {
  std::string path;
  bool enabled = false;
  bool operator==(const Folder&) const = default;
};
Json to_json(const Folder& folder);

// The host's own apps and the approval driver can never be put under the node's control; compared
// after ASCII lower-casing.
bool is_never_app(std::string_view id);

// An entry of "apps.installed": an object with a string "id"; none otherwise.
std::optional<InstalledApp> parse_installed_app(const Json& value);

// The node's "apps.installed" list (45 s to answer), or its failure.
std::expected<std::vector<InstalledApp>, NodeError> fetch_installed_apps(const NodeHome& home);
// The same, empty on any failure.
std::vector<InstalledApp> installed_apps(const NodeHome& home);

// The workspaces in the node's order, enabled, then the switched-off paths that are not workspaces.
std::vector<Folder> build_folders(const std::vector<std::string>& workspaces, const std::set<std::string>& off);

// The paths in the output of `workspaces list`: lines trimmed of white space, without blank lines
// and "(no workspaces)".
std::vector<std::string> workspace_paths(std::string_view list_output);

// "tool · summary" (the summary cut to 80 characters) for an activity item with a string "tool".
std::optional<std::string> activity_line(const Json& item);
// The lines of the last 24 hours of the node's "activity" answer, at most the last 8.
std::vector<std::string> accessed_today(const Json& activity, double now);

// The string elements of an array, in order; empty for anything else or nothing.
std::vector<std::string> string_list(const Json* value);

// The state as the web client reads it, 20 keys in their fixed order. `full` adds the folders, the
// installed apps and today's activity; `fresh` is passed to the node's "status". Never fails: every
// source that fails keeps its default.
Json build_computer_state(const AppState& state, bool full, bool fresh);

}  // namespace quvo
