#pragma once
// The tray icon "quvo-tray": the tray image with the node's status dot, a tooltip and a menu that
// follow the node's snapshot, and the next calendar event that the web client puts into the menu.
// Without a StatusNotifier host there is no tray until one comes, and every refresh does nothing.
#include <optional>
#include <string>

#include "core/shared_types.h"
#include "platform/app/app.h"
#include "shell/tray_model.h"

namespace quvo {

// Creates the tray icon for the initial snapshot; false, with a warning in the log, when the desktop
// has none. Main thread.
bool create_tray(platform::App& app);

// Redraws dot, tooltip and menu for the snapshot; nothing without a tray. Main thread: the poller
// posts the whole refresh here.
void refresh_tray(platform::App& app, const Snapshot& snapshot);

// The command body: stores the next event and refreshes the tray when it changed.
void set_tray_next(platform::App& app, const std::optional<std::string>& title, const std::optional<std::string>& url);

// The stored next event.
std::optional<NextEvent> next_event();

}  // namespace quvo
