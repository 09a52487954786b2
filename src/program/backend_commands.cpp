// Backend selection: the bodies of app_info, server_discover and server_choose.
#include "backend/server.h"
#include "core/command_bodies.h"
#include "core/state.h"
#include "node/supervisor.h"
#include "program/app_info.h"

namespace quvo {
namespace {

// Saves the choice (or removes it for none), then stops the node and restarts the program; blocks
// its thread and does not return on success.
std::expected<void, std::string> server_choose(platform::App& app, AppState& state,
                                               std::optional<ServerChoice> server) {
  return server_choose_steps(
      app.config().identifier, server, [&] { stop_node(state, StopReason::AppRestarted); }, [&] { app.restart(); });
}

}  // namespace
}  // namespace quvo

namespace quvo::cmd {

Outcome app_info(Invocation& inv) { return Reply{quvo::app_info(*inv.state)}; }

Outcome server_discover(Invocation& inv) {
  auto answer = quvo::server_discover(inv.text("server"));
  if (!answer) return std::unexpected(answer.error());
  return Reply{to_json(*answer)};
}

Outcome server_choose(Invocation& inv) {
  auto state = inv.app->try_state<AppState>();
  if (!state) return std::unexpected(state_not_managed_text(inv.name));
  auto chosen = quvo::server_choose(*inv.app, *state, inv.server_choice("server"));
  if (!chosen) return std::unexpected(chosen.error());
  return Reply::no_answer();  // the program restarts
}

}  // namespace quvo::cmd
