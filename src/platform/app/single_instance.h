#pragma once
// One running instance per user: the first launch listens on a private Unix socket; a later launch
// hands its arguments and working folder to it and ends. A socket that takes a connection belongs to
// a live instance, however slow it answers: only a refused connection or a missing socket is stale.
// The running instance reads hand-overs on its main loop without ever waiting on one, takes at most
// kMaxHandOver bytes each, and drops one that is not complete within a few seconds.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvo::platform {

inline constexpr std::size_t kMaxHandOver = 64u << 10;

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Answers true when this process is the first instance (it then listens); false when another
  // instance runs (it was handed `args`, or did not take them in time; the caller ends either way),
  // and false when the socket's folder is not this user's alone (the instance could not be sure).
  static bool acquire(const std::string& identifier, const std::vector<std::string>& args);

  // Starts taking messages on the main loop; `handler` runs on the main thread.
  static void listen(std::function<void(const InstanceMessage&)> handler);

  // The socket path for an identifier: in XDG_RUNTIME_DIR, else in a private folder under the user's
  // cache folder (XDG_CACHE_HOME or ~/.cache), and only with neither in /tmp.
  static std::string socket_path(const std::string& identifier);
};

}  // namespace quvo::platform
