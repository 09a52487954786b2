#pragma once
// Incoming deep links ("morlu:" and "quvo:") and notification actions.
#include <string>

#include "platform/app.h"

namespace quvo {

// Shows the main window and sends "deep-link" for an accepted link; drops any other with a warning.
void handle_deep_link(platform::App& app, const std::string& link);

// Registers the handler of actions on the program's notifications.
void register_notification_actions(platform::App& app);

}  // namespace quvo
