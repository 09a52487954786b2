#pragma once
// Self-update from the signed feed.
#include <string>
#include <vector>

#include "platform/app.h"

namespace quvo {

// A downloaded, verified release waiting for update_install.
struct PendingUpdate {
  std::string version;
  std::string notes;
  std::vector<unsigned char> bytes;
};

// Starts the update thread when this build has a feed; otherwise does nothing.
void spawn_update_thread(platform::App& app);

}  // namespace quvo
