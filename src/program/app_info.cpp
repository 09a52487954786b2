#include "program/app_info.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "backend/env.h"
#include "backend/server.h"
#include "computer/polkit.h"
#include "context/context.h"
#include "core/state.h"
#include "node/supervisor.h"
#include "platform/base/runtime.h"
#include "platform/base/utf8.h"
#include "update/update_feed.h"

extern char** environ;

namespace quvo {

namespace {

constexpr size_t kDeviceNameChars = 60;
// More than any host name; what a strange program writes beyond it is read and dropped.
constexpr size_t kHostnameOutputCap = 64 * 1024;

// The output of the `hostname` program. Started with posix_spawn, the child shares this process's
// memory until it runs the program; a fork would first copy the page tables of a process that holds a
// web engine.
std::optional<std::string> run_hostname() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("hostname"), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "hostname", &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < kHostnameOutputCap) text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return platform::utf8_lossy(text);
}

// The program's output, from its one run in this process. Starting it still takes tens of milliseconds
// on a busy computer, which app_info paid on the main thread at every call while the page waited; the
// run starts on a worker at start-up (prepare_device_name), and a caller that comes first waits for it.
const std::optional<std::string>& hostname_output() {
  static const std::optional<std::string> output = run_hostname();
  return output;
}

}  // namespace

void prepare_device_name() {
  platform::spawn_blocking<bool>([] { return hostname_output().has_value(); }, [](platform::JobOutcome<bool>) {});
}

std::string_view platform_name() { return "linux"; }

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const auto value = env_text(name)) {
      const std::string_view trimmed = platform::trim_white_space(*value);
      if (!trimmed.empty()) return std::string(platform::first_chars(trimmed, kDeviceNameChars));
    }
  }
  if (const auto& output = hostname_output()) {
    const std::string_view trimmed = platform::trim_white_space(*output);
    if (!trimmed.empty()) return std::string(platform::first_chars(trimmed, kDeviceNameChars));
  }
  return "My computer";
}

Json app_info(const AppState& state) {
  const Environment& env = state.server_config;
  Json info = Json::object();
  info["version"] = app_version().value_or("");
  info["env"] = env.name;
  info["apiUrl"] = std::string(without_trailing_slashes(env.api_url));
  info["edgeUrl"] = std::string(without_trailing_slashes(env.edge_url));
  info["webUrl"] = std::string(without_trailing_slashes(env.site_url));
  info["server"] = state.chosen_server ? to_json(*state.chosen_server) : Json();
  info["serverSwitch"] = !env_overridden();
  info["os"] = platform_name();
  info["deviceName"] = device_name();
  info["tray"] = state.tray_present.load();
  info["updatesConfigured"] = updates_offered();
  std::error_code ec;
  const auto node = node_binary();
  info["nodeBundled"] = node && std::filesystem::is_regular_file(*node, ec);
  info["nativeApproval"] = find_pkcheck();
  info["logDir"] = platform::utf8_lossy(state.log_dir.native());
  return info;
}

}  // namespace quvo
