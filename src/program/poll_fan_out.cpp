/*
 * Hands each poller outcome on to the tray, the app windows and the approval queue.
 */
#include "program/poll_fan_out.h"

#include "computer/approvals.h"
#include "node/snapshot.h"
#include "platform/base/runtime.h"
#include "shell/emit.h"
#include "shell/tray.h"

namespace quvo {

void fan_out_poll(platform::App& app, const PollOutcome& outcome) {
  if (outcome.changed) {
    // The snapshot is copied into the task, because the task runs later on the main thread.
    platform::post_to_main([&app, snapshot = outcome.snapshot] { refresh_tray(app, snapshot); });
    emit_to_app_windows(app, "node-status", to_json(outcome.snapshot));
  }
  update_approvals(app, outcome.approvals);
}

}  // namespace quvo
