#pragma once
// The listening half of the tests' HTTP servers: a TCP socket on 127.0.0.1 at a port the system
// picks, and a stop signal that the serving threads poll beside it, so a server can be torn down
// while its threads wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace quvo::test {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
  }
  ~LoopbackListener() {
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int fd() const { return fd_; }
  // Readable once `stop` was called; poll it beside any wait.
  int stop_fd() const { return stop_[0]; }
  void stop() { [[maybe_unused]] auto n = ::write(stop_[1], "x", 1); }

  // The next connection, or -1 once stopped.
  int accept() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return -1;
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
    }
  }

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
};

}  // namespace quvo::test
