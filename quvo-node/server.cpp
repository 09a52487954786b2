#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log.h"

namespace quvo::node {

namespace {

std::atomic<int> active_connections{0};

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int open_unix(const Home& home) {
  auto path = home.file("node.sock").string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    log_line("node.sock is not used: the node home path is too long for a socket address");
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // The socket file is created by bind with the umask applied; only its owner may connect.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    log_line(errno_text("node.sock is not used"));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<Listeners, std::string> open_listeners(const Home& home) {
  Listeners out;
  out.tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.tcp_fd < 0) return std::unexpected(errno_text("cannot open the local API"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(out.tcp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(out.tcp_fd, 64) != 0 ||
      ::getsockname(out.tcp_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = errno_text("cannot open the local API");
    ::close(out.tcp_fd);
    return std::unexpected(err);
  }
  out.port = ntohs(addr.sin_port);
  out.unix_fd = open_unix(home);
  return out;
}

void serve_connection(int fd, Api& api) {
  set_timeouts(fd, 10);
  std::string line;
  char buf[8192];
  bool complete = false, too_long = false;
  while (!complete) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    auto nl = chunk.find('\n');
    if (nl != std::string_view::npos) {
      chunk = chunk.substr(0, nl);
      complete = true;
    }
    if (line.size() + chunk.size() > kMaxRequestBytes) {
      too_long = true;
      break;
    }
    line.append(chunk);
  }
  if (!complete && !too_long && line.empty()) return;  // closed or timed out before a request
  Json answer;
  if (too_long) {
    answer = {{"ok", false}, {"error", "The request is too large."}, {"code", "bad_request"}};
  } else {
    Json request = Json::parse(line, nullptr, false);
    answer = request.is_discarded() ? Json{{"ok", false}, {"error", "The request is not JSON."}, {"code", "bad_request"}}
                                     : api.handle(request);
  }
  write_all(fd, answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

void serve(const Listeners& listeners, int stop_fd, Api& api, int drain_ms) {
  std::vector<pollfd> fds;
  fds.push_back({stop_fd, POLLIN, 0});
  fds.push_back({listeners.tcp_fd, POLLIN, 0});
  if (listeners.unix_fd >= 0) fds.push_back({listeners.unix_fd, POLLIN, 0});
  for (;;) {
    int ready = ::poll(fds.data(), fds.size(), -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int conn = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (active_connections.load() >= kMaxConnections) {
        ::close(conn);  // the client sees a closed connection and may try again
        continue;
      }
      ++active_connections;
      try {
        std::thread([conn, &api] {
          serve_connection(conn, api);
          ::close(conn);
          --active_connections;
        }).detach();
      } catch (const std::system_error&) {
        ::close(conn);
        --active_connections;
      }
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_ms);
  while (active_connections.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace quvo::node
