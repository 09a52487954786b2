#include "commands.h"

namespace quvo {
// Placeholder until the command channel lands.
void install_command_channel(platform::App&, const Context&) {}
}  // namespace quvo
