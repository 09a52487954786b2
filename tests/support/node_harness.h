#pragma once
// Test harness for the real quvo-node program: a throw-away node home, one-shot sub-command runs,
// a running `run` child, and one-line requests over node.sock or the TCP endpoint.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

extern char** environ;

namespace quvo::test {

namespace fs = std::filesystem;
using NJson = nlohmann::ordered_json;

inline fs::path bin_dir() {
  const char* dir = std::getenv("QUVO_TEST_BIN_DIR");
  return dir && *dir ? fs::path(dir) : fs::path(QUVO_BINARY_DIR);
}

inline fs::path node_program() { return bin_dir() / "quvo-node"; }

// A fresh folder in the test's own root (else in /tmp), removed with everything in it at the end.
inline TempDir make_temp_dir(const std::string& stem) {
  const char* root = std::getenv("QUVO_TEST_ROOT");
  return TempDir(root && *root ? root : "/tmp", stem + ".");
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline double now_secs() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The paired state as `login` leaves it.
inline void write_paired(const fs::path& home, const std::string& device_id = "dev-42") {
  fs::create_directories(home);
  write_file(home / "paired.json", NJson{{"deviceId", device_id}, {"name", "Test computer"}}.dump());
}

// Environment of a child: this process's environment with `extra` set on top.
class ChildEnv {
 public:
  explicit ChildEnv(const std::map<std::string, std::string>& extra) {
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos && extra.contains(entry.substr(0, eq))) continue;
      entries_.push_back(entry);
    }
    for (const auto& [k, v] : extra) entries_.push_back(k + "=" + v);
    for (auto& entry : entries_) ptrs_.push_back(entry.data());
    ptrs_.push_back(nullptr);
  }
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

inline pid_t spawn(const fs::path& program, const std::vector<std::string>& args, int stdout_fd,
                   const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 2);
  }
  ChildEnv child_env(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), child_env.get()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `timeout` for the child; the exit code, 128 + signal, or nullopt when still running.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct CliResult {
  int code = -1;
  std::string out;  // standard output and standard error together
};

// One run of quvo-node --home HOME ARGS..., waited for (at most 20 s).
inline CliResult run_cli(const fs::path& home, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  std::vector<std::string> full{"--home", home.string()};
  full.insert(full.end(), args.begin(), args.end());
  pid_t pid = spawn(node_program(), full, pipefd[1], env);
  ::close(pipefd[1]);
  CliResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (pid > 0) result.code = wait_exit(pid, std::chrono::seconds(20)).value_or(-1);
  return result;
}

// Sends one request line to a connected socket and reads the answer line.
inline std::optional<NJson> exchange(int fd, const std::string& line) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data = line + "\n";
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
  ::close(fd);
  NJson doc = NJson::parse(answer, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

inline int connect_unix(const fs::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connect_tcp(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Transport { Unix, Tcp };

// A `run` child (of the real node unless another program is given) on its own node home; SIGKILLed
// on destruction if still running.
class RunningNode {
 public:
  explicit RunningNode(fs::path home, std::map<std::string, std::string> env = {}, fs::path program = node_program())
      : home_(std::move(home)) {
    fs::create_directories(home_);
    log_ = home_.parent_path() / (home_.filename().string() + ".log");
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = spawn(program, {"--home", home_.string(), "run"}, fd, env);
    ::close(fd);
  }
  ~RunningNode() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
    }
  }
  RunningNode(const RunningNode&) = delete;
  RunningNode& operator=(const RunningNode&) = delete;

  // Waits until the node answers on node.endpoint.
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto answer = call(Transport::Tcp, "ping"); answer && answer->value("ok", false)) return true;
      if (finished(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string token() const {
    std::string t = file_text(home_ / "control.token");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    return t;
  }

  int open(Transport transport) const {
    if (transport == Transport::Unix) return connect_unix(home_ / "node.sock");
    NJson ep = NJson::parse(file_text(home_ / "node.endpoint"), nullptr, false);
    if (!ep.is_object() || !ep["host"].is_string() || !ep["port"].is_number_integer()) return -1;
    return connect_tcp(ep["host"].get<std::string>(), ep["port"].get<int>());
  }

  std::optional<NJson> send_line(Transport transport, const std::string& line) const {
    int fd = open(transport);
    if (fd < 0) return std::nullopt;
    return exchange(fd, line);
  }

  // A request with the node's own token; `params` members are merged into the request.
  std::optional<NJson> call(Transport transport, const std::string& op, NJson params = NJson::object()) const {
    params["op"] = op;
    params["id"] = 7;
    params["token"] = token();
    return send_line(transport, params.dump());
  }

  // The result of a successful call on the Unix socket, or the answer's error as a string.
  NJson result(const std::string& op, NJson params = NJson::object()) const {
    auto answer = call(Transport::Unix, op, std::move(params));
    if (!answer) return "no answer";
    if (!answer->value("ok", false)) return answer->value("code", "") + ": " + answer->value("error", "");
    return (*answer)["result"];
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  bool finished(std::chrono::milliseconds timeout) {
    if (exited_) return true;
    if (auto code = wait_exit(pid_, timeout)) {
      exit_code_ = *code;
      exited_ = true;
    }
    return exited_;
  }
  int exit_code() const { return exit_code_; }
  std::string log() const { return file_text(log_); }
  const fs::path& home() const { return home_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path home_;
  fs::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
};

}  // namespace quvo::test
