#pragma once
// The setup hook and the plugin configuration of start-up.
#include <optional>
#include <string>
#include <utility>

#include "backend/env.h"
#include "backend/server.h"
#include "context/context.h"
#include "node/supervisor.h"
#include "platform/app/app.h"

namespace quvo {

// Configures the application's facilities before it runs: the command channel, shortcuts, window state.
void install_plugins(platform::App& app, const Context& context, const std::pair<std::string, std::string>& hotkeys);

// Runs once on the main thread when the loop is ready; an error aborts start-up.
std::optional<std::string> setup_app(platform::App& app, const Environment& environment,
                                     const std::optional<ServerChoice>& choice, bool minimized);

// The supervisor's state observer: logs "helper state: " and the state's display name.
void log_node_state(SupState state);

}  // namespace quvo
