#pragma once
// What the node may use and do here besides folders: the allowed applications, the browsers, asking
// before it acts, stopping and resuming, its runner and the coding agents' keys. The node keeps all
// of it; each change is one operation on its local API, and the changes that widen or narrow what it
// may do go through node_call_with_proof.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "node/local_api.h"
#include "platform/base/json.h"

namespace quvo {

struct AppState;

// The node's allowed application ids ("/computer/apps" of its status).
std::expected<std::vector<std::string>, std::string> allowed_apps(const NodeHome& home);
// Sends the new list (as given) and answers the node's new list.
std::expected<std::vector<std::string>, std::string> set_allowed_apps(const AppState& state,
                                                                      const std::vector<std::string>& apps,
                                                                      std::string_view prompt);

// Allows or disallows one app; a never-allowed app cannot be allowed.
std::expected<void, std::string> set_app(const AppState& state, const std::string& app_id, bool allowed);
// Allows every installed app that may be allowed: {"allowed": n, "never": installed - n}.
std::expected<Json, std::string> allow_all(const AppState& state);
// Switches "safari" or "quvo-chrome" and restarts the node; answers the browsers now on.
std::expected<Json, std::string> set_browser(const AppState& state, const std::string& browser, bool on);
std::expected<void, std::string> set_approval(const AppState& state, bool on);
std::expected<void, std::string> resume_computer(const AppState& state);
std::expected<void, std::string> stop_computer(const NodeHome& home);

// The node's runner, null on any failure.
Json runner_status(const NodeHome& home);
// "runner.set" with {"on": on} or {"preferred": preferred}; an older node's "unknown op" becomes
// `update_text`.
std::expected<Json, std::string> runner_set(const NodeHome& home, Json params, std::string_view update_text);

// One pass-through operation of the coding keys and the factory bridge, whose "unknown op" asks for an
// update of the app.
std::expected<Json, std::string> coding_op(const NodeHome& home, std::string_view op, Json params,
                                           std::chrono::seconds timeout);

inline constexpr const char* kNeverAllowedText = "That app can never be allowed.";
inline constexpr const char* kUnknownBrowserText = "Only Safari or the Quvo Chrome window can be switched on here.";
inline constexpr const char* kRunnerUpdateText = "Update the Quvo AI app to run Quvo on this computer.";
inline constexpr const char* kPreferredUpdateText = "Update the Quvo AI app to use this.";

}  // namespace quvo
