#pragma once
// What the application hears of each poller tick.
#include "node/poller.h"
#include "platform/app/app.h"

namespace quvo {

// On a change the tray refresh (on the main thread) and "node-status" to every app window, and always
// the approvals list to the approval queue.
void fan_out_poll(platform::App& app, const PollOutcome& outcome);

}  // namespace quvo
