#pragma once
// Pairing this computer with the account through the node's `login` sub-command.
#include <optional>
#include <string>

#include "platform/json.h"

namespace quvo {

struct AppState;

// The pairing status sent as "pairing".
struct PairingStatus {
  std::string state = "idle";
  std::optional<std::string> code, url, reason, message;
  std::optional<long long> expiresIn, shownAt;
  std::optional<std::string> approvedBy;
};

Json to_json(const PairingStatus& s);

// The running `login` child, if any.
struct LoginChild {
  int pid = -1;
  bool exited = false;
};

// Ends a running `login` child: SIGTERM to it and its group, SIGKILL after 3 s. Never fails.
void stop_login_helper(AppState& state);

}  // namespace quvo
