#pragma once
// The tray icon with its status badge and menu.
#include "platform/app.h"
#include "node/snapshot.h"

namespace quvo {

// Creates the tray icon; false (with a logged warning) when the desktop has none.
bool create_tray(platform::App& app);
// Redraws badge, tooltip and menu for the snapshot; nothing without a tray. Main thread.
void refresh_tray(platform::App& app, const Snapshot& snapshot);

}  // namespace quvo
