#pragma once
// Pairing this computer with the account through the node's `login` sub-command.
#include "node/login_protocol.h"

namespace quvo {

struct AppState;

// The running `login` child, if any.
struct LoginChild {
  int pid = -1;
  bool exited = false;
};

// Ends a running `login` child: SIGTERM to it and its group, SIGKILL after 3 s. Never fails.
void stop_login_helper(AppState& state);

}  // namespace quvo
