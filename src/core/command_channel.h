#pragma once
// The command channel between the pages and the host: the page bridge, the permission check and
// the dispatcher of the host's commands.
#include "context/context.h"
#include "platform/app/app.h"

namespace quvo {

// Registers the channel with the application before any window exists.
void install_command_channel(platform::App& app, const Context& context);

}  // namespace quvo
