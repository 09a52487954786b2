#include "poller.h"

namespace quvo {
// Placeholder until the poller lands.
void spawn_poller(platform::App&) {}
}  // namespace quvo
