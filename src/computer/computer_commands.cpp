// Computer access: its state, folders and full access, apps, browsers, the runner, coding keys, stop
// and resume.
#include <memory>
#include <utility>

#include "computer/access_state.h"
#include "computer/apps_control.h"
#include "computer/folders.h"
#include "core/command_bodies.h"
#include "core/state.h"

namespace quvo::cmd {
namespace {

using namespace std::chrono_literals;

// The program's state, or the failure every command gives without it.
std::expected<std::shared_ptr<AppState>, std::string> app_state(Invocation& inv) {
  // The state is looked up from the app once and kept on the invocation; with neither, the failure
  // names the command.
  if (!inv.state && inv.app) inv.state = inv.app->try_state<AppState>();
  if (!inv.state) return std::unexpected(state_not_managed_text(inv.name));
  return inv.state;
}

// Runs `body` on the program's state; without it the call fails with app_state's text.
template <class Body>
Outcome with_state(Invocation& inv, Body body) {
  const auto state = app_state(inv);
  if (!state) return std::unexpected(state.error());
  // Bodies get the state const.
  return body(std::as_const(**state));
}

Outcome null_or(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  // A void success becomes an empty Reply.
  return Reply{};
}

Outcome value_or(std::expected<Json, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return Reply(std::move(*done));
}

}  // namespace

Outcome computer_state(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    return Reply(
        build_computer_state(state, inv.opt_flag("full").value_or(false), inv.opt_flag("fresh").value_or(false)));
  });
}

Outcome computer_set_folder(Invocation& inv) {
  return with_state(
      inv, [&](const AppState& state) { return null_or(set_folder(state, inv.text("path"), inv.flag("enabled"))); });
}

Outcome computer_add_folder(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) -> Outcome {
    auto added = add_folder(state);
    if (!added) return std::unexpected(added.error());
    // An empty result from add_folder becomes an empty reply, not a failure.
    return *added ? Reply(to_json(**added)) : Reply{};
  });
}

Outcome computer_remove_folder(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) -> Outcome {
    // remove_folder's result is not checked, so this command always replies empty.
    remove_folder(state, inv.text("path"));
    return Reply{};
  });
}

Outcome computer_full_access_get(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) { return Reply(full_access_on(state.node_home)); });
}

Outcome computer_full_access_set(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) { return null_or(set_full_access(state, inv.flag("on"))); });
}

Outcome computer_set_app(Invocation& inv) {
  return with_state(
      inv, [&](const AppState& state) { return null_or(set_app(state, inv.text("appId"), inv.flag("allowed"))); });
}

Outcome computer_allow_all(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) { return value_or(allow_all(state)); });
}

Outcome computer_set_browser(Invocation& inv) {
  return with_state(
      inv, [&](const AppState& state) { return value_or(set_browser(state, inv.text("browser"), inv.flag("on"))); });
}

Outcome computer_set_approval(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) { return null_or(set_approval(state, inv.flag("on"))); });
}

Outcome computer_stop(Invocation& inv) {
  // Only the node home is needed, since stopping goes without proof.
  return with_state(inv, [&](const AppState& state) { return null_or(stop_computer(state.node_home)); });
}

Outcome computer_resume(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) { return null_or(resume_computer(state)); });
}

Outcome runner_status(Invocation& inv) {
  // The quvo:: prefix reaches the node helper, which this command's own name hides inside
  // quvo::cmd.
  return with_state(inv, [&](const AppState& state) { return Reply(quvo::runner_status(state.node_home)); });
}

Outcome runner_set(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    // Each runner command passes its own sentence for a node that lacks "runner.set".
    return value_or(quvo::runner_set(state.node_home, Json{{"on", inv.flag("on")}}, kRunnerUpdateText));
  });
}

Outcome runner_set_preferred(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    return value_or(
        quvo::runner_set(state.node_home, Json{{"preferred", inv.flag("preferred")}}, kPreferredUpdateText));
  });
}

Outcome coding_keys(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    // Listing keys allows 5 seconds; setting and clearing allow 10.
    return value_or(coding_op(state.node_home, "coder.keys", Json::object(), 5s));
  });
}

Outcome coding_key_set(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    return value_or(
        coding_op(state.node_home, "coder.set_key", Json{{"agent", inv.text("agent")}, {"key", inv.text("key")}}, 10s));
  });
}

Outcome coding_key_clear(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    return value_or(coding_op(state.node_home, "coder.clear_key", Json{{"agent", inv.text("agent")}}, 10s));
  });
}

Outcome coding_key_check(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    // A check may take up to 60 seconds, the longest limit of these commands.
    return value_or(coding_op(state.node_home, "coder.check", Json{{"agent", inv.text("agent")}}, 60s));
  });
}

Outcome factory_bridge(Invocation& inv) {
  return with_state(inv, [&](const AppState& state) {
    // The single origin is sent as a one-element array under "origins".
    return value_or(
        coding_op(state.node_home, "factory.bridge", Json{{"origins", Json::array({inv.text("origin")})}}, 10s));
  });
}

// What computer_state answers when its job fails: every flag false, texts empty, lists empty, the
// node's identities null.
Json default_computer_state() {
  // "approver" is empty here, not one of approver_status's words, so a failed job shows no setup
  // step.
  return Json{{"reachable", false},
              {"paired", false},
              {"nodeId", nullptr},
              {"name", ""},
              {"accessibility", false},
              {"screenRecording", false},
              {"installed", false},
              {"approval", false},
              {"stopped", false},
              {"allowed", Json::array()},
              {"apps", Json::array()},
              {"folders", Json::array()},
              {"accessedToday", Json::array()},
              {"browsers", Json::array()},
              {"approver", ""},
              {"revoked", false},
              {"autoConnect", false},
              {"helper", nullptr},
              {"link", nullptr},
              {"deviceId", nullptr}};
}

}  // namespace quvo::cmd
