// The local node: login and pairing.
#include "core/command_bodies.h"
#include "core/state.h"
#include "node/pairing.h"

namespace quvo::cmd {

namespace {

std::shared_ptr<AppState> app_state(const Invocation& inv) { return inv.app->try_state<AppState>(); }

}  // namespace

// This platform has no credentials to sign in with; `which` is not read.
Outcome local_login(Invocation&) { return std::unexpected(std::string(kLocalLoginText)); }

Outcome pair_start(Invocation& inv) {
  auto state = app_state(inv);
  if (!state) return std::unexpected(state_not_managed_text(inv.name));
  auto started = start_pairing(inv.app, state, inv.opt_flag("force").value_or(false));
  if (!started) return std::unexpected(started.error());
  return Reply{};
}

Outcome pair_cancel(Invocation& inv) {
  if (auto state = app_state(inv)) cancel_pairing(inv.app, state);
  return Reply{};
}

Outcome pair_status(Invocation& inv) {
  auto state = app_state(inv);
  return Reply{to_json(state ? get_pairing_status(*state) : PairingStatus{})};
}

}  // namespace quvo::cmd
