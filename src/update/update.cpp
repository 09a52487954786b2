#include "update/update.h"

namespace quvo {
// This build has no update feed yet, so there is no thread to start.
void spawn_update_thread(platform::App&) {}
}  // namespace quvo
