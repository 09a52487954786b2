// quvo-node [--home DIR] COMMAND [ARGS...]
//   run                     serve the local API until SIGTERM (exit 2: not paired, 3: revoked)
//   logout                  sign this computer out (exit 4: signed out here only)
//   workspaces list         the shared folders, one per line, or "(no workspaces)"
//   workspaces add PATH     share a folder
//   workspaces remove PATH  stop sharing a folder
//   login [--json] [--force] [--api URL] [--edge URL] [--lan-http] [--name NAME]
//                           pair this computer with an account
//   approvals list          the requests waiting for the user's answer
//   approvals add SUMMARY [--timeout SECONDS]
//                           queue a request for approval, as the node's own work would
//                           (exit 2: the home holds no pairing)
// Without --home the node home is $PELKIN_NODE_HOME, else ~/.pelkin-node.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "crypto.h"
#include "node/home_rules.h"

#ifndef QUVO_NODE_VERSION
#define QUVO_NODE_VERSION "0.0.0"
#endif

namespace {

using namespace quvo::node;

constexpr const char* kUsage =
    "usage: quvo-node [--home DIR] COMMAND [ARGS]\n"
    "commands:\n"
    "  run                     serve the local API for the app\n"
    "  login [--json] [--force] [--api URL] [--edge URL] [--lan-http] [--name NAME]\n"
    "                          pair this computer with an account\n"
    "  logout                  sign this computer out\n"
    "  workspaces list         show the folders the node may work in\n"
    "  workspaces add PATH     let the node work in a folder\n"
    "  workspaces remove PATH  stop the node working in a folder\n"
    "  approvals list          show the requests waiting for an answer\n"
    "  approvals add SUMMARY [--timeout SECONDS]\n"
    "                          ask the user to approve an action\n";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "quvo-node: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  fs::path home_dir = quvo::node_home::default_dir();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--home") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return usage_error("--home needs a folder");
      home_dir = args[++i];
    } else if (arg.starts_with("--home=")) {
      home_dir = arg.substr(7);
      if (home_dir.empty()) return usage_error("--home needs a folder");
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      std::printf("quvo-node %s\n", QUVO_NODE_VERSION);
      return kExitOk;
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage_error("no command given");
  if (!crypto_init()) {
    std::fprintf(stderr, "quvo-node: the cryptography library cannot start\n");
    return kExitFailed;
  }
  Home home{home_dir};
  const std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (command == "run") {
    if (!rest.empty()) return usage_error("run takes no arguments");
    // Leave without static destructors: a connection thread may still be finishing its answer.
    int code = run_node(home);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  if (command == "logout") return rest.empty() ? run_logout(home) : usage_error("logout takes no arguments");
  if (command == "workspaces") return run_workspaces(home, rest);
  if (command == "login") return run_login(home, rest);
  if (command == "approvals") return run_approvals(home, rest);
  return usage_error("unknown command: " + command);
}
