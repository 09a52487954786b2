#pragma once
// An HTTP server on 127.0.0.1 that never finishes its answers: each connection gets a thread of its
// own and, after the request's head, a byte per interval for ever, either of the answer's head (which
// thus never completes) or of its body (after a complete head). It counts the connections the client
// has not closed yet, so a test can wait until the client let them go.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.h"

namespace quvo::test {

class TrickleServer {
 public:
  enum class Trickled { Head, Body };

  TrickleServer(Trickled trickled, std::chrono::milliseconds interval) : trickled_(trickled), interval_(interval) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TrickleServer() {
    listener_.stop();
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  std::string origin() const { return listener_.origin(); }
  std::size_t accepted() const { return accepted_; }
  std::size_t open() const { return open_; }

 private:
  // Waits up to `timeout` for the client to send or close, or for the server to stop; false once
  // either closed.
  bool still_open(int fd, std::chrono::milliseconds timeout) {
    pollfd p[2] = {{fd, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(timeout.count())) <= 0) return true;
    if (p[1].revents) return false;
    char buf[4096];
    return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p[2] = {{fd, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The status line and the first headers come at once; the blank line that ends the head only
    // when the body trickles.
    std::string head_sent = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
    if (trickled_ == Trickled::Body) head_sent += "\r\n";
    ::send(fd, head_sent.data(), head_sent.size(), MSG_NOSIGNAL);
    // Header lines that never end the head, or body bytes that never end the body.
    const std::string_view endless = trickled_ == Trickled::Head ? "X-Slow: 1\r\n" : "z";
    for (std::size_t i = 0;; ++i) {
      if (!still_open(fd, interval_)) break;
      if (::send(fd, &endless[i % endless.size()], 1, MSG_NOSIGNAL) != 1) break;
    }
    ::close(fd);
    --open_;
  }

  void accept_loop() {
    for (int fd; (fd = listener_.accept()) >= 0;) {
      ++open_;
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  const Trickled trickled_;
  const std::chrono::milliseconds interval_;
  LoopbackListener listener_{128};
  std::atomic<std::size_t> open_{0}, accepted_{0};
  std::list<std::thread> connections_;  // only the acceptor adds; joined once it has ended
  std::thread acceptor_;
};

}  // namespace quvo::test
