#pragma once
// A stand-in for the node's local API inside a test: it listens on a Unix socket or on 127.0.0.1,
// reads one request line per connection, records it, and answers what the test's handler says.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvo::test {

class NodeServer {
 public:
  // Gets the connection after the request line was read (empty when the peer sent none) and answers
  // on it as it likes; the server closes the connection afterwards.
  using Handler = std::function<void(int fd, const std::string& request)>;
  // An empty handler closes each connection at once, unread.
  // Writes `answer` and closes.
  static Handler answer(std::string answer) {
    return [answer](int fd, const std::string&) { send_all(fd, answer); };
  }

  // Listens on `path` (a Unix socket).
  NodeServer(const std::filesystem::path& path, Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::filesystem::remove(path);
    bind_and_listen(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // Listens on 127.0.0.1 at a free port.
  explicit NodeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind_and_listen(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~NodeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // node.endpoint text for this server's TCP address.
  std::string endpoint_json() const { return R"({"host":"127.0.0.1","port":)" + std::to_string(port_) + "}"; }

  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  void bind_and_listen(sockaddr* addr, socklen_t len) {
    if (::bind(listen_fd_, addr, len) != 0 || ::listen(listen_fd_, 64) != 0) throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { accept_loop(); });
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    if (!handler_) {  // a node that hangs up before it reads anything
      ::close(fd);
      return;
    }
    std::string line;
    char c;
    while (line.size() < (64u << 20)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      if (::recv(fd, &c, 1, 0) != 1) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    handler_(fd, line);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quvo::test
