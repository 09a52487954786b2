#pragma once
// Puts the host's commands on the page bridge: the build's permission table decides which page may
// call what, and `dispatch_command` (core/commands.h) answers the permitted calls.
#include "context/context.h"
#include "platform/app/app.h"

namespace quvo {

// Registers the channel with the application before any window exists.
void install_command_channel(platform::App& app, const Context& context);

}  // namespace quvo
