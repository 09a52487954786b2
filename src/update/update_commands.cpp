// Self-update: update_check and update_install.
#include "core/command_bodies.h"
#include "core/state.h"
#include "node/supervisor.h"
#include "shell/emit.h"
#include "update/update.h"
#include "update/update_feed.h"

namespace quvo::cmd {

// Answers null when nothing newer is published and the UpdateInfo JSON otherwise, also announcing
// the version to the main window.
Outcome update_check(Invocation& inv) {
  auto state = inv.app->try_state<AppState>();
  if (!state) return std::unexpected(state_not_managed_text(inv.name));
  auto found = check_and_download_update(*state, build_updater);
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return Reply{nullptr};
  emit_to_main(*inv.app, "update-available", Json((*found)->version));
  return Reply{to_json(**found)};
}

// Only a successful install goes on to stop the node, recording AppRestarted as the reason, and
// restart the app; a failure returns its message.
Outcome update_install(Invocation& inv) {
  auto state = inv.app->try_state<AppState>();
  if (!state) return std::unexpected(state_not_managed_text(inv.name));
  if (auto installed = install_pending_update(*state, build_updater, install_over_this_program); !installed)
    return std::unexpected(installed.error());
  stop_node(*state, StopReason::AppRestarted);
  inv.app->restart();
}

}  // namespace quvo::cmd
