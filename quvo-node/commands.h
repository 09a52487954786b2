#pragma once
// The sub-commands of quvo-node and their exit codes.
#include <string>
#include <vector>

#include "home.h"

namespace quvo::node {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,
  kExitNotPaired = 2,  // run: the home holds no pairing
  kExitExpired = 2,    // login: the code expired before it was approved
  kExitRevoked = 3,    // run: the account revoked this computer
  kExitPartial = 4,    // logout: signed out here, the service not told
  kExitUsage = 64,
};

// The long-running node: serves the local API until SIGTERM or SIGINT.
int run_node(const Home& home);
// Signs this computer out on this side: removes the credentials and the link record.
int run_logout(const Home& home);
// "list", "add PATH" or "remove PATH".
int run_workspaces(const Home& home, const std::vector<std::string>& args);
// "list", or "add SUMMARY [--timeout SECONDS]": the queue of requests for the user's approval.
int run_approvals(const Home& home, const std::vector<std::string>& args);
// Pairs this computer with an account: [--json] [--force] [--api URL] [--edge URL] [--lan-http]
// [--name NAME]. 0 paired, 2 the code expired, 128+signal stopped, 64 usage, 1 any other failure.
int run_login(const Home& home, const std::vector<std::string>& args);

}  // namespace quvo::node
