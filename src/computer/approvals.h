#pragma once
// The approval queue and the approval sheet.
#include "platform/app.h"
#include "platform/json.h"

namespace quvo {

// Takes the node's pending approvals (the poller's "approvals.list" answer) and picks the current one.
void update_approvals(platform::App& app, const Json& approvals);

}  // namespace quvo
