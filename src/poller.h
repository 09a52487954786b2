#pragma once
// The "node-poller" thread: polls the node every 700 ms and keeps AppState's status snapshot.
#include "platform/app.h"

namespace quvo {

void spawn_poller(platform::App& app);

}  // namespace quvo
