// Computer access: its state, folders and full access, apps, browsers, the runner, coding keys, stop
// and resume.
#include <stdexcept>

#include "computer/access_state.h"
#include "computer/apps_control.h"
#include "computer/folders.h"
#include "core/command_bodies.h"
#include "core/state.h"

namespace quvo::cmd {
namespace {

using namespace std::chrono_literals;

// The bodies run on the blocking pool; a program without its state is a fault of the call.
const AppState& app_state(Invocation& inv) {
  if (!inv.state && inv.app) inv.state = inv.app->try_state<AppState>();
  if (!inv.state) throw std::runtime_error("state not managed");
  return *inv.state;
}

Outcome null_or(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return Reply{};
}

Outcome value_or(std::expected<Json, std::string> done) {
  if (!done) return std::unexpected(done.error());
  return Reply(std::move(*done));
}

}  // namespace

Outcome computer_state(Invocation& inv) {
  return Reply(build_computer_state(app_state(inv), inv.opt_flag(0).value_or(false), inv.opt_flag(1).value_or(false)));
}

Outcome computer_set_folder(Invocation& inv) { return null_or(set_folder(app_state(inv), inv.text(0), inv.flag(1))); }

Outcome computer_add_folder(Invocation& inv) {
  auto added = add_folder(app_state(inv));
  if (!added) return std::unexpected(added.error());
  return *added ? Reply(to_json(**added)) : Reply{};
}

Outcome computer_remove_folder(Invocation& inv) {
  remove_folder(app_state(inv), inv.text(0));
  return Reply{};
}

Outcome computer_full_access_get(Invocation& inv) { return Reply(full_access_on(app_state(inv).node_home)); }

Outcome computer_full_access_set(Invocation& inv) { return null_or(set_full_access(app_state(inv), inv.flag(0))); }

Outcome computer_set_app(Invocation& inv) { return null_or(set_app(app_state(inv), inv.text(0), inv.flag(1))); }

Outcome computer_allow_all(Invocation& inv) { return value_or(allow_all(app_state(inv))); }

Outcome computer_set_browser(Invocation& inv) { return value_or(set_browser(app_state(inv), inv.text(0), inv.flag(1))); }

Outcome computer_set_approval(Invocation& inv) { return null_or(set_approval(app_state(inv), inv.flag(0))); }

Outcome computer_stop(Invocation& inv) { return null_or(stop_computer(app_state(inv).node_home)); }

Outcome computer_resume(Invocation& inv) { return null_or(resume_computer(app_state(inv))); }

Outcome runner_status(Invocation& inv) { return Reply(quvo::runner_status(app_state(inv).node_home)); }

Outcome runner_set(Invocation& inv) {
  return value_or(quvo::runner_set(app_state(inv).node_home, Json{{"on", inv.flag(0)}}, kRunnerUpdateText));
}

Outcome runner_set_preferred(Invocation& inv) {
  return value_or(quvo::runner_set(app_state(inv).node_home, Json{{"preferred", inv.flag(0)}}, kPreferredUpdateText));
}

Outcome coding_keys(Invocation& inv) { return value_or(coding_op(app_state(inv).node_home, "coder.keys", Json::object(), 5s)); }

Outcome coding_key_set(Invocation& inv) {
  return value_or(coding_op(app_state(inv).node_home, "coder.set_key", Json{{"agent", inv.text(0)}, {"key", inv.text(1)}}, 10s));
}

Outcome coding_key_clear(Invocation& inv) {
  return value_or(coding_op(app_state(inv).node_home, "coder.clear_key", Json{{"agent", inv.text(0)}}, 10s));
}

Outcome coding_key_check(Invocation& inv) {
  return value_or(coding_op(app_state(inv).node_home, "coder.check", Json{{"agent", inv.text(0)}}, 60s));
}

Outcome factory_bridge(Invocation& inv) {
  return value_or(coding_op(app_state(inv).node_home, "factory.bridge", Json{{"origins", Json::array({inv.text(0)})}}, 10s));
}

// What computer_state answers when its job fails: every flag false, texts empty, lists empty, the
// node's identities null.
Json default_computer_state() {
  return Json{{"reachable", false},      {"paired", false},          {"nodeId", nullptr},
              {"name", ""},              {"accessibility", false},   {"screenRecording", false},
              {"installed", false},      {"approval", false},        {"stopped", false},
              {"allowed", Json::array()}, {"apps", Json::array()},   {"folders", Json::array()},
              {"accessedToday", Json::array()}, {"browsers", Json::array()}, {"approver", ""},
              {"revoked", false},        {"autoConnect", false},     {"helper", nullptr},
              {"link", nullptr},         {"deviceId", nullptr}};
}

}  // namespace quvo::cmd
