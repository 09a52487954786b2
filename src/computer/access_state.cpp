#include "computer/access_state.h"

#include <array>
#include <chrono>

#include "computer/approver.h"
#include "computer/folders.h"
#include "core/state.h"
#include "node/home_files.h"
#include "node/nodeproc.h"
#include "node/snapshot.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

// The host, the node and the third-party driver that carries out desktop automation must never come
// under the node's control.
constexpr std::array<std::string_view, 2> kNeverIds = {"com.drivekit.agent", "dev.morlu.mac"};
constexpr std::array<std::string_view, 6> kNeverPrefixes = {"dev.morlu.",  "com.morlu.",    "dev.pelkin.",
                                                            "com.pelkin.", "com.drivekit.", "app.morlu."};
constexpr size_t kSummaryChars = 80;
constexpr size_t kAccessedTodayLines = 8;
constexpr double kDaySeconds = 86'400;

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

double now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration<double>(since).count();
}

}  // namespace

Json to_json(const InstalledApp& app) { return Json{{"id", app.id}, {"name", app.name}, {"never", app.never}}; }

Json to_json(const Folder& folder) { return Json{{"path", folder.path}, {"enabled", folder.enabled}}; }

bool is_never_app(std::string_view id) {
  const std::string lowered = platform::ascii_lower(id);
  for (auto exact : kNeverIds)
    if (lowered == exact) return true;
  for (auto prefix : kNeverPrefixes)
    if (lowered.starts_with(prefix)) return true;
  return false;
}

std::optional<InstalledApp> parse_installed_app(const Json& value) {
  const Json* id = find_member(value, "id");
  if (!id || !id->is_string()) return std::nullopt;
  InstalledApp app;
  app.id = id->get<std::string>();
  const Json* name = find_member(value, "name");
  app.name = name && name->is_string() ? name->get<std::string>() : app.id;
  app.never = is_true(find_member(value, "never")) || is_never_app(app.id);
  return app;
}

std::expected<std::vector<InstalledApp>, NodeError> fetch_installed_apps(const NodeHome& home) {
  auto answer = node_call(home, "apps.installed", Json::object(), 45s);
  if (!answer) return std::unexpected(answer.error());
  std::vector<InstalledApp> apps;
  const Json* list = find_member(*answer, "apps");
  if (!list || !list->is_array()) return apps;
  for (const Json& entry : *list)
    if (auto app = parse_installed_app(entry)) apps.push_back(std::move(*app));
  return apps;
}

std::vector<InstalledApp> installed_apps(const NodeHome& home) {
  return fetch_installed_apps(home).value_or(std::vector<InstalledApp>{});
}

std::vector<Folder> build_folders(const std::vector<std::string>& workspaces, const std::set<std::string>& off) {
  std::vector<Folder> folders;
  for (const auto& path : workspaces) folders.push_back({path, true});
  for (const auto& path : off)
    if (std::find(workspaces.begin(), workspaces.end(), path) == workspaces.end()) folders.push_back({path, false});
  return folders;
}

std::vector<std::string> workspace_paths(std::string_view list_output) {
  std::vector<std::string> paths;
  for (std::string_view line : platform::lines_of(list_output)) {
    line = platform::trim_white_space(line);
    if (line.empty() || line == "(no workspaces)") continue;
    paths.emplace_back(line);
  }
  return paths;
}

std::optional<std::string> activity_line(const Json& item) {
  const Json* tool = find_member(item, "tool");
  if (!tool || !tool->is_string()) return std::nullopt;
  const Json* summary = find_member(item, "summary");
  const std::string text = summary && summary->is_string() ? summary->get<std::string>() : "";
  return tool->get<std::string>() + " \u00b7 " + std::string(platform::first_chars(text, kSummaryChars));
}

std::vector<std::string> accessed_today(const Json& activity, double now) {
  std::vector<std::string> lines;
  if (!activity.is_array()) return lines;
  for (const Json& item : activity) {
    const Json* ts = find_member(item, "ts");
    if (!ts || !ts->is_number() || !(now - ts->get<double>() < kDaySeconds)) continue;
    if (auto line = activity_line(item)) lines.push_back(std::move(*line));
  }
  if (lines.size() > kAccessedTodayLines)
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kAccessedTodayLines));
  return lines;
}

std::vector<std::string> string_list(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const Json& item : *value)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Json build_computer_state(const AppState& state, bool full, bool fresh) {
  const NodeHome& home = state.node_home;
  const bool paired = is_paired(home);
  const bool revoked = is_revoked(home);
  const bool auto_connect = !paired && !revoked && !is_setup_done(home);
  const SupState helper = supervisor_state(state);
  std::optional<std::string> device_id = paired ? read_device_id(home) : std::nullopt;

  std::vector<Folder> folders;
  std::vector<InstalledApp> apps;
  if (full) {
    std::vector<std::string> workspaces;
    if (auto listed = run_node_cli(home.dir, {"workspaces", "list"})) workspaces = workspace_paths(listed->stdout_text);
    folders = build_folders(workspaces, read_folders_off(folders_off_path(state.data_dir)));
    apps = installed_apps(home);
  }

  std::optional<Json> status;
  if (auto answer = node_call(home, "status", Json{{"fresh", fresh}}, 5s)) status = std::move(*answer);
  const std::optional<Json> link = node_link(status, home);

  namespace key = node_home::status_key;
  const Json computer = status ? Json(status->value(key::kComputer, Json(nullptr))) : Json(nullptr);
  std::string name;
  std::vector<std::string> accessed;
  if (status) {
    const Json* given = find_member(*status, key::kName);
    name = given && given->is_string() ? given->get<std::string>() : "This computer";
    if (full) {
      if (auto activity = node_call(home, "activity", Json::object(), 5s))
        accessed = accessed_today(*activity, now_seconds());
    }
  }
  const Json* node_id = status ? find_member(*status, key::kNodeId) : nullptr;

  Json out = Json::object();
  out["reachable"] = status.has_value();
  out["paired"] = paired;
  out["nodeId"] = node_id && node_id->is_string() ? *node_id : Json(nullptr);
  out["name"] = name;
  const Json* permissions = find_member(computer, key::kPermissions);
  out["accessibility"] = is_true(permissions ? find_member(*permissions, key::kAccessibility) : nullptr);
  out["screenRecording"] = is_true(permissions ? find_member(*permissions, key::kScreenRecording) : nullptr);
  out["installed"] = is_true(find_member(computer, key::kInstalled));
  out["approval"] = is_true(find_member(computer, key::kApproval));
  out["stopped"] = is_true(find_member(computer, key::kStopped));
  out["allowed"] = string_list(find_member(computer, key::kApps));
  out["apps"] = Json::array();
  for (const auto& app : apps) out["apps"].push_back(to_json(app));
  out["folders"] = Json::array();
  for (const auto& folder : folders) out["folders"].push_back(to_json(folder));
  out["accessedToday"] = accessed;
  out["browsers"] = string_list(status ? find_member(*status, key::kBrowsers) : nullptr);
  // The key slot stays empty on this platform, so there is never a fingerprint to compare.
  out["approver"] = approver_status(status ? &*status : nullptr, std::nullopt, state.approval_key != nullptr);
  out["revoked"] = revoked;
  out["autoConnect"] = auto_connect;
  out["helper"] = sup_state_name(helper);
  out["link"] = link ? *link : Json(nullptr);
  out["deviceId"] = device_id ? Json(*device_id) : Json(nullptr);
  return out;
}

}  // namespace quvo
