/*
 * Asks the user to confirm, then stops the node, marks it set up and runs the node program's
 * logout, whose exit code 4 becomes a message key for the web client.
 */
#include "program/remove_computer.h"

#include "computer/access_dialogs.h"
#include "core/command_bodies.h"
#include "core/state.h"
#include "node/home.h"
#include "node/nodeproc.h"
#include "node/supervisor.h"

namespace quvo {

std::expected<std::optional<std::string>, std::string> run_node_logout(const std::filesystem::path& home_dir) {
  auto run = run_node_cli(home_dir, {"logout"});
  if (!run) return std::unexpected(run.error());
  if (run->code == 4) return std::optional<std::string>(kSignOutPartialKey);
  return std::optional<std::string>{};
}

std::expected<Json, std::string> remove_this_computer(const AppState& state) {
  bool confirmed = false;
  try {
    confirmed = confirm_sign_out();
  } catch (...) {
    // A dialog that fails to show is an answer of no.
  }
  if (!confirmed) return Json(nullptr);
  const NodeHome& home = state.node_home;
  write_stop_reason(home.dir, StopReason::SignedOut);
  state.supervisor.send(SupervisorCommand::Stop);
  mark_setup_done(home);
  auto signed_out = run_node_logout(home.dir);
  // By this point the node is already stopped and marked set up, so a logout failure returns its
  // sentence without undoing either.
  if (!signed_out) return std::unexpected(signed_out.error());
  // The reply is null after a full sign-out and the key string after a partial one.
  return *signed_out ? Json(**signed_out) : Json(nullptr);
}

namespace cmd {

Outcome remove_computer(Invocation& inv) {
  auto removed = remove_this_computer(*inv.state);
  if (!removed) return std::unexpected(removed.error());
  return Reply(std::move(*removed));
}

}  // namespace cmd
}  // namespace quvo
