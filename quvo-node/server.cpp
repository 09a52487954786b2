#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "log.h"
#include "node/home_files.h"
#include "platform/base/deadline_io.h"
#include "platform/base/json_width.h"
#include "platform/base/socket_owner.h"

namespace quvo::node {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 50ms;  // after accepting failed for want of descriptors or memory
constexpr auto kLongestBackoff = 1s;
constexpr int kAcceptsPerWake = 64;  // so a flood of connections cannot hold up the lines being read
constexpr long long kUnknownOwner = -1;

// Requests being answered; connection threads may outlive serve() by the drain time.
std::atomic<int> answering{0};

Json refusal(const char* code, const char* message) { return {{"ok", false}, {"error", message}, {"code", code}}; }

std::string answer_line(const Json& answer) {
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

int open_unix(const Home& home) {
  auto path = home.file(node_home::kSocketFile).string();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    log_line("node.sock is not used: the node home path is too long for a socket address");
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // The socket file is created by bind with the umask applied; only its owner may connect.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    log_line(errno_text("node.sock is not used"));
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection whose request line is still coming.
struct Reading {
  int fd = -1;
  long long owner = kUnknownOwner;  // the peer's user id
  Clock::time_point deadline;
  std::string line;
};

enum class LineState { Waiting, Complete, TooLong, Gone };

// Takes what the peer has sent so far without waiting.
LineState read_available(Reading& r) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(r.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? LineState::Waiting : LineState::Gone;
    // A peer that ends its side after the request still gets its answer.
    if (n == 0) return r.line.empty() ? LineState::Gone : LineState::Complete;
    std::string_view chunk(buf, static_cast<size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf);
    if (r.line.size() + chunk.size() > kMaxRequestBytes) return LineState::TooLong;
    r.line.append(chunk);
    if (lf != std::string_view::npos) return LineState::Complete;
  }
}

class Server {
 public:
  Server(const Listeners& listeners, Api& api) : api_(api), own_uid_(::geteuid()) {
    listeners_.push_back(listeners.tcp_fd);
    if (listeners.unix_fd >= 0) listeners_.push_back(listeners.unix_fd);
    tcp_fd_ = listeners.tcp_fd;
  }
  ~Server() {
    for (auto& r : reading_) ::close(r.fd);
  }

  void run(int stop_fd) {
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      const bool accepting = now >= paused_until_;
      fds.clear();
      fds.push_back({stop_fd, POLLIN, 0});
      for (int l : listeners_) fds.push_back({l, static_cast<short>(accepting ? POLLIN : 0), 0});
      for (const auto& r : reading_) fds.push_back({r.fd, POLLIN, 0});
      auto wake = accepting ? Clock::time_point::max() : paused_until_;
      for (const auto& r : reading_) wake = std::min(wake, r.deadline);
      const int wait = wake == Clock::time_point::max() ? -1 : platform::remaining_ms(wake);
      const int ready = ::poll(fds.data(), fds.size(), wait);
      if (ready < 0 && errno != EINTR) {
        log_line(errno_text("the local API stopped"));
        return;
      }
      if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
      read_lines(fds.data() + 1 + listeners_.size());
      drop_late();
      for (size_t i = 0; i < listeners_.size(); ++i)
        if (fds[1 + i].revents & POLLIN) accept_from(listeners_[i]);
    }
  }

 private:
  // `ready` holds one entry per connection of reading_, in the same order.
  void read_lines(const pollfd* ready) {
    std::vector<Reading> still;
    still.reserve(reading_.size());
    for (size_t i = 0; i < reading_.size(); ++i) {
      Reading& r = reading_[i];
      if (!(ready[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        still.push_back(std::move(r));
        continue;
      }
      switch (read_available(r)) {
        case LineState::Waiting: still.push_back(std::move(r)); break;
        case LineState::Complete: answer(r.fd, std::move(r.line), false); break;
        case LineState::TooLong: answer(r.fd, {}, true); break;
        case LineState::Gone: ::close(r.fd); break;
      }
    }
    reading_ = std::move(still);
  }

  void drop_late() {
    const auto now = Clock::now();
    std::erase_if(reading_, [&](const Reading& r) {
      if (r.deadline > now) return false;
      ::close(r.fd);
      return true;
    });
  }

  // Hands a complete request to a thread of its own, or says "busy" when too many are in hand.
  void answer(int fd, std::string line, bool too_long) {
    if (answering.load() < kMaxAnswering) {
      ++answering;
      try {
        std::thread([fd, line = std::move(line), too_long, &api = api_] {
          Json reply;
          if (too_long) {
            reply = refusal("bad_request", "The request is too large.");
          } else {
            // Measured before it is parsed: a wide object would keep this thread busy for seconds
            // before the token is even looked at.
            Json request = platform::json_members_at_most(line, kMaxRequestMembers) ? parse_json(line)
                                                                                    : Json(Json::value_t::discarded);
            reply = request.is_discarded() ? refusal("bad_request", "The request is not JSON.") : api.handle(request);
          }
          platform::send_all(fd, answer_line(reply), Clock::now() + kAnswerDeadline);
          ::close(fd);
          --answering;
        }).detach();
        return;
      } catch (const std::system_error&) {
        --answering;
      }
    }
    // A refusal this short fits in the socket's buffer, so it never waits here.
    platform::send_all(fd, answer_line(refusal("unavailable", "The node is busy. Try again.")), Clock::now());
    ::close(fd);
  }

  void accept_from(int listener) {
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        backoff_ = kFirstBackoff;
        admit(fd, listener == tcp_fd_);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: make room by dropping the connection that waited longest,
        // or, with none to drop, stop accepting for a while instead of trying again at once.
        if (drop_oldest_of_largest()) continue;
        paused_until_ = Clock::now() + backoff_;
        backoff_ = std::min<Clock::duration>(backoff_ * 2, kLongestBackoff);
        return;
      }
      // ECONNABORTED, EINTR and the network errors of a single connection: take the next one.
    }
  }

  void admit(int fd, bool tcp) {
    long long owner = kUnknownOwner;
    if (tcp) {
      // Another user cannot know the token; closing at once keeps its connections from holding room.
      if (auto uid = platform::tcp_peer_owner(fd)) {
        if (*uid != own_uid_) {
          ::close(fd);
          return;
        }
        owner = *uid;
      }
    } else {
      ucred peer{};
      socklen_t size = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) owner = peer.uid;
    }
    const auto mine =
        std::count_if(reading_.begin(), reading_.end(), [&](const Reading& r) { return r.owner == owner; });
    if (mine >= kMaxReadingPerPeer) {
      drop_oldest_of(owner);
    } else if (reading_.size() >= static_cast<size_t>(kMaxReading)) {
      drop_oldest_of_largest();
    }
    reading_.push_back({fd, owner, Clock::now() + kRequestDeadline, {}});
  }

  // reading_ is in arrival order, so the first connection of an owner is its oldest.
  void drop_oldest_of(long long owner) {
    const auto it = std::find_if(reading_.begin(), reading_.end(), [&](const Reading& r) { return r.owner == owner; });
    if (it == reading_.end()) return;
    ::close(it->fd);
    reading_.erase(it);
  }

  bool drop_oldest_of_largest() {
    if (reading_.empty()) return false;
    std::map<long long, int> counts;
    for (const auto& r : reading_) ++counts[r.owner];
    const auto largest = std::max_element(counts.begin(), counts.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    drop_oldest_of(largest->first);
    return true;
  }

  Api& api_;
  const uid_t own_uid_;
  std::vector<int> listeners_;
  int tcp_fd_ = -1;
  std::vector<Reading> reading_;
  Clock::time_point paused_until_{};
  Clock::duration backoff_ = kFirstBackoff;
};

}  // namespace

std::expected<Listeners, std::string> open_listeners(const Home& home) {
  Listeners out;
  out.tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (out.tcp_fd < 0) return std::unexpected(errno_text("cannot open the local API"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(out.tcp_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(out.tcp_fd, SOMAXCONN) != 0 ||
      ::getsockname(out.tcp_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = errno_text("cannot open the local API");
    ::close(out.tcp_fd);
    return std::unexpected(err);
  }
  out.port = ntohs(addr.sin_port);
  out.unix_fd = open_unix(home);
  return out;
}

void serve(const Listeners& listeners, int stop_fd, Api& api, int drain_ms) {
  {
    Server server(listeners, api);
    server.run(stop_fd);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(drain_ms);
  while (answering.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
}

}  // namespace quvo::node
