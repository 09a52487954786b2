#pragma once
// One running instance per user: the first launch listens on a private Unix socket; a later launch
// hands its arguments and working folder to it and ends. A socket that takes a connection belongs to
// a live instance, however slow it answers: only a refused connection or a missing socket is stale.
// The running instance reads hand-overs on its main loop without ever waiting on one, takes at most
// kMaxHandOver bytes each, and drops one that is not complete within a few seconds.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvo::platform {

inline constexpr std::size_t kMaxHandOver = 64u << 10;
// A connection that cannot be taken for want of descriptors stays queued and keeps the socket
// readable; the instance stops watching it for this long instead of waking on it again at once.
inline constexpr std::chrono::milliseconds kAcceptBackOff{500};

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

  // Starts taking messages on the main loop; `handler` runs on the main thread. `back_off` is the
  // pause after a connection could not be taken for want of descriptors.
  static void listen(std::function<void(const InstanceMessage&)> handler,
                     std::chrono::milliseconds back_off = kAcceptBackOff);

  // How often the listener tried to take a connection, and how often it paused after a try that
  // found no descriptor free. Main thread only.
  struct Counts {
    unsigned long accepts = 0, back_offs = 0;
  };
  static Counts counts();

  // The socket path for an identifier: in XDG_RUNTIME_DIR, else in a private folder under the user's
  // cache folder (XDG_CACHE_HOME or ~/.cache), and only with neither in /tmp.
  static std::string socket_path(const std::string& identifier);
};

}  // namespace quvo::platform
