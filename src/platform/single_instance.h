#pragma once
// One running instance per user: the first launch listens on a private Unix socket; a later launch
// hands its arguments and working folder to it and ends.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quvo::platform {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Answers true when this process is the first instance (it then listens); false when another
  // instance received `args` (the caller then ends with code 0).
  static bool acquire(const std::string& identifier, const std::vector<std::string>& args);

  // Starts taking messages on the main loop; `handler` runs on the main thread.
  static void listen(std::function<void(const InstanceMessage&)> handler);

  // The socket path for an identifier (in XDG_RUNTIME_DIR, else a private folder in /tmp).
  static std::string socket_path(const std::string& identifier);
};

}  // namespace quvo::platform
