#pragma once
// A one-thread HTTP server on 127.0.0.1 for client tests: it reads each request's head (and a body
// announced by Content-Length), then lets the test's behaviour answer on the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// A one-thread HTTP server: reads each request's head, then lets the behaviour answer.
class TestServer {
 public:
  using Behaviour = std::function<void(TestServer&, int fd)>;

  explicit TestServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  // Blocks a behaviour until the server is torn down.
  void hang() {
    pollfd p{stop_[0], POLLIN, 0};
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
    while (true) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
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
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string request_;
};
