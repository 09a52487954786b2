#pragma once
// A one-thread HTTP server on 127.0.0.1 for client tests: it reads each request's head (and a body
// announced by Content-Length), then lets the test's behaviour answer on the socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.h"

// A one-thread HTTP server: reads each request's head, then lets the behaviour answer.
class TestServer {
 public:
  using Behaviour = std::function<void(TestServer&, int fd)>;

  explicit TestServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    listener_.stop();
    thread_.join();
  }
  std::string origin() const { return listener_.origin(); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // Blocks a behaviour until the server is torn down.
  void hang() {
    pollfd p{listener_.stop_fd(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  static void respond(int fd, int status, const std::string& body, const std::string& extra = "") {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  }

 private:
  void serve() {
    for (int fd; (fd = listener_.accept()) >= 0;) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const size_t end = head.find("\r\n\r\n");
      const size_t length_at = head.find("\r\nContent-Length: ");
      if (end != std::string::npos && length_at != std::string::npos && length_at < end) {
        const size_t want = end + 4 + std::stoul(head.substr(length_at + 18));
        while (head.size() < want) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard lock(mutex_);
        request_ = head;
      }
      behaviour_(*this, fd);
      ::close(fd);
    }
  }

  Behaviour behaviour_;
  quvo::test::LoopbackListener listener_{8};
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};
