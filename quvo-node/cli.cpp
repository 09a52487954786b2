// The short sub-commands: workspaces, approvals and logout.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "crypto.h"
#include "log.h"
#include "node/home_files.h"
#include "pairing_files.h"
#include "platform/base/random.h"
#include "platform/base/utf8.h"
#include "store.h"

namespace quvo::node {

namespace {

constexpr const char* kUncleanFolderText =
    "Quvo cannot share a folder whose name ends with a space or holds a control character.";

// Messages of these commands go to standard output: the app shows a failed run's output as is.
void say(const std::string& text) { std::fprintf(stdout, "%s\n", text.c_str()); }

// The form a workspace is kept in: absolute, without "." and ".." parts or a trailing "/".
std::string workspace_key(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(path), ec);
  if (ec) p = fs::path(path);
  std::string text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

int workspaces_list(const Home& home) {
  auto state = load_state(home);
  if (state.workspaces.empty()) say("(no workspaces)");
  for (const auto& path : state.workspaces) say(path);
  return kExitOk;
}

// The one held under `key`, or else one whose name differs from it only by white space at its ends:
// `list` prints one name a line and readers trim each line, so such a name comes back trimmed.
std::vector<std::string>::iterator held_workspace(std::vector<std::string>& held, const std::string& key) {
  auto it = std::find(held.begin(), held.end(), key);
  if (it != held.end()) return it;
  const std::string_view bare = platform::trim_white_space(key);
  if (bare.empty()) return held.end();
  return std::find_if(held.begin(), held.end(),
                      [&](const std::string& w) { return platform::trim_white_space(w) == bare; });
}

int workspaces_change(const Home& home, const std::string& path, bool add) {
  if (path.empty() || path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) {
    say("Choose a folder.");
    return kExitFailed;
  }
  std::string key = workspace_key(path);
  if (add) {
    // Such a name would not survive the one-name-a-line list that the app reads back.
    if (!platform::is_clean_name(path) || !platform::is_clean_name(key)) {
      say(kUncleanFolderText);
      return kExitFailed;
    }
    std::error_code ec;
    if (!fs::is_directory(key, ec)) {
      say("There is no folder at " + path + ".");
      return kExitFailed;
    }
  }
  bool missing = false;
  auto done = update_state(home, [&](NodeState& s) {
    if (add) {
      if (std::find(s.workspaces.begin(), s.workspaces.end(), key) != s.workspaces.end()) return false;
      s.workspaces.push_back(key);
      return true;
    }
    auto it = held_workspace(s.workspaces, key);
    if (it == s.workspaces.end()) {
      missing = true;
      return false;
    }
    key = *it;
    s.workspaces.erase(it);
    return true;
  });
  if (!done) {
    say(done.error());
    return kExitFailed;
  }
  if (missing) {
    say(path + " is not one of the node's folders.");
    return kExitFailed;
  }
  say((add ? "Added " : "Removed ") + key);
  return kExitOk;
}

}  // namespace

int run_workspaces(const Home& home, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "list") return workspaces_list(home);
  if (args.size() == 2 && args[0] == "add") return workspaces_change(home, args[1], true);
  if (args.size() == 2 && args[0] == "remove") return workspaces_change(home, args[1], false);
  say("usage: quvo-node workspaces list | add PATH | remove PATH");
  return kExitUsage;
}

namespace {

// A node serves this home now: it holds node.lock.
bool node_runs_in(const Home& home) {
  const int fd = ::open(home.file("node.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace

int run_approvals(const Home& home, const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "list") {
    auto state = load_state(home);
    for (const auto& approval : state.approvals) say(approval.dump());
    return kExitOk;
  }
  long timeout = 300;
  bool valid = args.size() >= 2 && args[0] == "add" && !args[1].empty();
  if (valid && args.size() == 4 && args[2] == "--timeout") {
    char* end = nullptr;
    timeout = std::strtol(args[3].c_str(), &end, 10);
    valid = end && *end == '\0' && timeout > 0 && timeout <= 86400;
  } else if (args.size() != 2) {
    valid = false;
  }
  if (!valid) {
    say("usage: quvo-node approvals list | add SUMMARY [--timeout SECONDS]");
    return kExitUsage;
  }
  // Without --home the home is the default one, which may not be the app's: a request queued where
  // no paired node works would wait unseen.
  if (!is_paired(home)) {
    say("No computer is paired in " + home.dir.string() +
        ", so no app shows approvals from it. Give the node home the app uses with --home (the app's "
        "PELKIN_NODE_HOME).");
    return kExitNotPaired;
  }
  int64_t id = 0;
  auto done = update_state(home, [&](NodeState& s) {
    id = s.next_approval_id++;
    s.approvals.push_back({{"id", id},
                           {"ts", static_cast<int64_t>(now_seconds())},
                           {"timeout_s", timeout},
                           {"summary", args[1]},
                           {"nonce", platform::random_hex(16)},
                           {"request_id", "req-" + platform::random_hex(8)}});
    return true;
  });
  if (!done) {
    say(done.error());
    return kExitFailed;
  }
  say(std::to_string(id));
  std::fflush(stdout);
  if (!node_runs_in(home))
    std::fprintf(stderr, "quvo-node: no node runs in %s now; the request waits until the app starts one there.\n",
                 home.dir.c_str());
  return kExitOk;
}

int run_logout(const Home& home) {
  settle_pairing(home);
  if (!is_paired(home)) {
    say("This computer is not signed in.");
    return kExitOk;
  }
  bool failed = false;
  for (const char* name :
       {node_home::kTokensFile, node_home::kPairedFile, node_home::kLinkFile, node_home::kControlTokenFile}) {
    if (::unlink(home.file(name).c_str()) != 0 && errno != ENOENT) {
      say(errno_text(std::string("Could not remove ") + name));
      failed = true;
    }
  }
  // The approver key and pending requests belonged to this pairing.
  auto cleared = update_state(home, [](NodeState& s) {
    s.approver_key.clear();
    s.approvals = Json::array();
    return true;
  });
  if (!cleared) say(cleared.error());
  if (failed || is_paired(home)) return kExitFailed;
  // This node cannot tell the service, so the account keeps listing the computer for now.
  say("Signed out on this computer. Your account will list it until the service learns of it.");
  return kExitPartial;
}

}  // namespace quvo::node
