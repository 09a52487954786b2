/*
 * Carries the UI's changes to what the node may use to the node's local API and turns failures
 * into sentences. Reads and plain commands call node_call directly; the apps, browsers, approval
 * and resume changes go through with_proof, which signs op_canonical_value's text for the same op
 * when the node demands proof. set_app and allow_all build a whole list and replace the node's
 * list with one "apps.set". set_browser restarts the node through the supervisor once the node has
 * accepted the change.
 */
#include "computer/apps_control.h"

#include <algorithm>
#include <chrono>

#include "computer/access_state.h"
#include "computer/approver.h"
#include "core/state.h"
#include "node/supervisor.h"
#include "platform/base/text.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

struct BrowserLabel {
  std::string_view id;
  std::string_view label;
};
// The only browser ids set_browser accepts; each label is used in its prompt and in its update
// message.
constexpr BrowserLabel kBrowsers[] = {{"safari", "Safari"}, {"quvo-chrome", "its own Chrome window"}};

NodeResult with_proof(const AppState& state, std::string_view op, std::string_view canonical, std::string_view prompt,
                      Json params) {
  // Uses the state's own key slot, which may be empty; a proof demand then fails with
  // kKeyNotSetUp.
  return node_call_with_proof(state.node_home, state.approval_key.get(), op, canonical, prompt, std::move(params));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> allowed_apps(const NodeHome& home) {
  auto status = node_call(home, "status", Json{{"fresh", false}}, 5s);
  if (!status) return std::unexpected(node_error_message(status.error()));
  const Json::json_pointer pointer("/computer/apps");
  // A status without "/computer/apps" passes null to string_list instead of failing.
  return string_list(status->contains(pointer) ? &status->at(pointer) : nullptr);
}

std::expected<std::vector<std::string>, std::string> set_allowed_apps(const AppState& state,
                                                                      const std::vector<std::string>& apps,
                                                                      std::string_view prompt) {
  auto answer =
      with_proof(state, "apps.set", op_canonical_value("apps.set", apps, false), prompt, Json{{"apps", apps}});
  if (!answer) return std::unexpected(node_error_message(answer.error()));
  // The answer's "apps" is the node's list as kept, which may differ from the list sent.
  return string_list(answer->is_object() && answer->contains("apps") ? &(*answer)["apps"] : nullptr);
}

std::expected<void, std::string> set_app(const AppState& state, const std::string& app_id, bool allowed) {
  // Checked before any node request, so refusing a never-allowed app costs no round trip;
  // disallowing one is still sent.
  if (allowed && is_never_app(app_id)) return std::unexpected(std::string(kNeverAllowedText));
  auto apps = allowed_apps(state.node_home);
  if (!apps) return std::unexpected(apps.error());
  // Removes every case-insensitive match first, so {"Mail", "notes"} with ("mail", true) becomes
  // {"notes", "mail"} without a second entry.
  std::erase_if(*apps, [&](const std::string& id) { return platform::ascii_iequal(id, app_id); });
  if (allowed) apps->push_back(app_id);
  auto sent = set_allowed_apps(state, *apps, "Let Quvo use these apps on this computer");
  if (!sent) return std::unexpected(sent.error());
  return {};
}

std::expected<Json, std::string> allow_all(const AppState& state) {
  // Without the node's list there is nothing to allow, and an empty list would take every app away.
  auto installed = fetch_installed_apps(state.node_home);
  if (!installed) return std::unexpected(node_error_message(installed.error()));
  std::vector<std::string> ids;
  // Apps marked never are left out of the list sent.
  for (const auto& app : *installed)
    if (!app.never) ids.push_back(app.id);
  auto allowed = set_allowed_apps(state, ids, "Let Quvo use all apps on this computer");
  if (!allowed) return std::unexpected(allowed.error());
  const size_t count = allowed->size();
  // "never" is installed minus the count the node kept, clamped at 0: 12 installed and 10 kept
  // gives 2.
  return Json{{"allowed", count}, {"never", installed->size() > count ? installed->size() - count : 0}};
}

std::expected<Json, std::string> set_browser(const AppState& state, const std::string& browser, bool on) {
  const auto known =
      std::find_if(std::begin(kBrowsers), std::end(kBrowsers), [&](const BrowserLabel& b) { return b.id == browser; });
  // An unknown id is refused locally before any node call.
  if (known == std::end(kBrowsers)) return std::unexpected(std::string(kUnknownBrowserText));
  const std::string prompt = std::string(on ? "Let Quvo use " : "Stop Quvo using ") + std::string(known->label);
  auto answer = with_proof(state, "browsers.set", op_canonical_value("browsers.set", {browser}, on), prompt,
                           Json{{"browser", browser}, {"on", on}});
  if (!answer) {
    // A node that does not know the op or the browser gets the update sentence naming the
    // browser's label.
    if (is_unknown_op(answer.error()) || is_unknown_browser(answer.error()))
      return std::unexpected("Update the Quvo AI app to turn on " + std::string(known->label) + ".");
    return std::unexpected(node_error_message(answer.error()));
  }
  // The restart happens only after the node accepted the change; every failure returns above.
  state.supervisor.send(SupervisorCommand::Restart);
  return Json(string_list(answer->is_object() && answer->contains("browsers") ? &(*answer)["browsers"] : nullptr));
}

std::expected<void, std::string> set_approval(const AppState& state, bool on) {
  auto answer = with_proof(
      state, "approval.set", op_canonical_value("approval.set", {}, on),
      on ? "Ask before Quvo acts on this computer" : "Stop asking before Quvo acts on this computer", Json{{"on", on}});
  if (!answer) return std::unexpected(node_error_message(answer.error()));
  return {};
}

std::expected<void, std::string> resume_computer(const AppState& state) {
  // Resume's canonical value is empty, the same as op_canonical_value gives for an op it does not
  // name.
  auto answer = with_proof(state, "resume", "", "Let Quvo control this computer again", Json::object());
  if (!answer) return std::unexpected(node_error_message(answer.error()));
  return {};
}

std::expected<void, std::string> stop_computer(const NodeHome& home) {
  // Stopping needs no proof and allows 10 seconds.
  auto answer = node_call(home, "stop", Json::object(), 10s);
  if (!answer) return std::unexpected(node_error_message(answer.error()));
  return {};
}

Json runner_status(const NodeHome& home) {
  auto answer = node_call(home, "runner.status", Json::object(), 5s);
  // Every failure becomes null, and its reason is dropped.
  return answer ? std::move(*answer) : Json(nullptr);
}

std::expected<Json, std::string> runner_set(const NodeHome& home, Json params, std::string_view update_text) {
  auto answer = node_call(home, "runner.set", std::move(params), 10s);
  if (answer) return std::move(*answer);
  // An unknown op becomes the caller's update text; other failures use node_error_message.
  if (is_unknown_op(answer.error())) return std::unexpected(std::string(update_text));
  return std::unexpected(node_error_message(answer.error()));
}

std::expected<Json, std::string> coding_op(const NodeHome& home, std::string_view op, Json params,
                                           std::chrono::seconds timeout) {
  auto answer = node_call(home, op, std::move(params), timeout);
  if (answer) return std::move(*answer);
  // Failures go through node_op_sentence rather than node_error_message.
  return std::unexpected(node_op_sentence(answer.error()));
}

}  // namespace quvo
