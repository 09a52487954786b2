// Backend selection: the bodies of app_info, server_discover and server_choose.
#include "backend/server.h"
#include "core/command_bodies.h"
#include "core/state.h"
#include "program/app_info.h"

namespace quvo::cmd {

Outcome app_info(Invocation& inv) {
  if (inv.app) return Reply{quvo::app_info(*inv.app, *inv.state)};
  return Reply{quvo::app_info(*inv.state)};
}

Outcome server_discover(Invocation& inv) {
  auto answer = quvo::server_discover(inv.text(0));
  if (!answer) return std::unexpected(answer.error());
  return Reply{to_json(*answer)};
}

Outcome server_choose(Invocation& inv) {
  auto state = inv.app ? inv.app->try_state<AppState>() : nullptr;
  if (!state) return std::unexpected(state_not_managed_text(inv.name));
  auto chosen = quvo::server_choose(*inv.app, *state, inv.server_choice(0));
  if (!chosen) return std::unexpected(chosen.error());
  return Reply::no_answer();  // the program restarts
}

}  // namespace quvo::cmd
