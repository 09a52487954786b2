#pragma once
// A listener that another account of this computer runs, in a forked child: on a loopback port or at
// a local socket path. It hands the test what it reads of each connection and answers with fixed
// bytes. Only root may switch accounts, so the tests that use it skip elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quvo::test {

class OtherAccountListener {
 public:
  // The account to listen as ("nobody"); none unless this process runs as root.
  static const passwd* account() {
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 ? nobody : nullptr;
  }

  struct Options {
    std::string socket_path;      // empty: TCP on 127.0.0.1 at a port the system picks
    std::string answer;           // written back after what a connection sent first
    bool one_connection = false;  // the child ends after its first connection
  };

  OtherAccountListener(const passwd& as, Options options) : options_(std::move(options)) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(report_) != 0) return;
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    const std::string& path = options_.socket_path;
    for (size_t i = 0; i < path.size() && i + 1 < sizeof local.sun_path; ++i) local.sun_path[i] = path[i];
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the forked child.
      if (::setgid(as.pw_gid) != 0 || ::setuid(as.pw_uid) != 0) ::_exit(1);
      int fd = -1;
      uint16_t port = 0;
      if (path.empty()) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
          ::_exit(2);
        port = ntohs(addr.sin_port);
      } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
      }
      [[maybe_unused]] auto w = ::write(ready[1], &port, sizeof port);
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        const ssize_t n = conn >= 0 ? ::read(conn, buf, sizeof buf) : -1;
        if (n > 0) {
          w = ::write(report_[1], buf, static_cast<size_t>(n));
          if (!options_.answer.empty()) w = ::write(conn, options_.answer.data(), options_.answer.size());
        }
        if (conn >= 0) ::close(conn);
        if (options_.one_connection) ::_exit(0);
      }
    }
    ::close(ready[1]);
    ::close(report_[1]);
    report_[1] = -1;
    ready_ = ::read(ready[0], &port_, sizeof port_) == static_cast<ssize_t>(sizeof port_);
    ::close(ready[0]);
  }
  ~OtherAccountListener() {
    stop();
    if (report_[0] >= 0) ::close(report_[0]);
  }
  OtherAccountListener(const OtherAccountListener&) = delete;
  OtherAccountListener& operator=(const OtherAccountListener&) = delete;

  // The child listens (the port is 0 for a local socket).
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

  // Ends the child (at once, unless it already ended).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // All the child passed on; waits until it ended, so call `stop` first unless it serves one connection.
  std::string received() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  Options options_;
  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  bool ready_ = false;
  uint16_t port_ = 0;
};

}  // namespace quvo::test
