#include "platform/app/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/main_loop.h"
#include "platform/base/user_folders.h"

namespace quvo::platform {
namespace {

int g_listen_fd = -1;
std::function<void(const InstanceMessage&)> g_handler;

// A folder only this user may enter; refuses one that someone else owns or others can use.
bool private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Message: the working folder and each argument, each followed by a NUL byte.
std::string encode(const std::vector<std::string>& args) {
  std::string out;
  char buf[4096];
  out += ::getcwd(buf, sizeof buf) ? buf : "";
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

InstanceMessage decode(const std::string& data) {
  InstanceMessage message;
  std::size_t start = 0;
  bool first = true;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    std::string piece = data.substr(start, end - start);
    if (first) message.cwd = std::move(piece), first = false;
    else message.args.push_back(std::move(piece));
    start = end + 1;
  }
  return message;
}

enum class Reach { Alive, Stale, Unknown };

// Whether an instance listens at `addr`, with the connection to it when it took one. A connection it
// takes, or a full queue of connections, means it lives, however long it takes to answer; only a
// refused connection or no socket at all is stale.
Reach reach_instance(const sockaddr_un& addr, int& connected) {
  connected = -1;
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Reach::Unknown;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      connected = fd;
      return Reach::Alive;
    }
    const int error = errno;
    ::close(fd);
    if (error == ECONNREFUSED || error == ENOENT) return Reach::Stale;
    if (error != EAGAIN) return Reach::Unknown;
    ::usleep(50'000);
  }
  return Reach::Alive;
}

// Sends the message and waits a little for the acknowledgement; the launch ends either way.
void hand_over(int fd, const std::string& message) {
  char ack = 0;
  bool acked = false;
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    acked = peer_is_us(fd) && send_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &ack, 1, 0) == 1;
    ::close(fd);
  }
  if (!acked)
    log_warn(platform_log_target(), "single instance: the running instance did not take the arguments in time");
}

// One hand-over being read: its bytes so far, the watch on its socket and its deadline.
struct HandOver {
  int fd = -1;
  std::string data;
  LoopSource watch, deadline;
  ~HandOver() { ::close(fd); }
};

std::map<int, std::unique_ptr<HandOver>> g_hand_overs;
LoopSource g_listen_watch, g_listen_retry;
std::chrono::milliseconds g_back_off = kAcceptBackOff;
SingleInstance::Counts g_counts;
bool g_starved = false;  // the last try found no descriptor free
constexpr std::size_t kMaxPendingHandOvers = 16;

void drop_hand_over(int fd) { g_hand_overs.erase(fd); }

// Reads what has arrived; at the end of the message acknowledges it and passes it on.
bool on_hand_over_readable(int fd) {
  auto found = g_hand_overs.find(fd);
  if (found == g_hand_overs.end()) return false;
  HandOver& h = *found->second;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      h.data.append(buf, static_cast<std::size_t>(n));
      if (h.data.size() <= kMaxHandOver) continue;
      log_warn(platform_log_target(), "single instance: dropped a hand-over larger than its limit");
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 && !h.data.empty()) {
      (void)::send(fd, "k", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      InstanceMessage message = decode(h.data);
      drop_hand_over(fd);
      if (g_handler) g_handler(message);
      return false;
    }
    drop_hand_over(fd);
    return false;
  }
}

bool on_connection(int listen_fd);

void watch_listener(int fd) {
  g_listen_watch = add_read_watch(fd, [fd] { return on_connection(fd); });
}

bool on_connection(int listen_fd) {
  ++g_counts.accepts;
  const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) {
    const int error = errno;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) return true;
    // The connection stays queued and the socket readable: watching it now would wake the loop
    // again at once, for as long as the descriptors stay taken.
    ++g_counts.back_offs;
    if (!g_starved)
      log_warn(platform_log_target(),
               std::string("single instance: cannot take a launch's connection now: ") + std::strerror(error));
    g_starved = true;
    g_listen_retry = add_timeout(g_back_off, [listen_fd] {
      watch_listener(listen_fd);
      return false;
    });
    return false;
  }
  g_starved = false;
  if (!peer_is_us(client) || g_hand_overs.size() >= kMaxPendingHandOvers) {
    ::close(client);
    return true;
  }
  auto h = std::make_unique<HandOver>();
  h->fd = client;
  h->watch = add_read_watch(client, [client] { return on_hand_over_readable(client); });
  // A launch that stops sending is let go; it cannot hold the instance's attention.
  h->deadline = add_timeout(std::chrono::seconds(10), [client] {
    drop_hand_over(client);
    return false;
  });
  g_hand_overs.emplace(client, std::move(h));
  return true;
}

}  // namespace

std::string SingleInstance::socket_path(const std::string& identifier) {
  if (auto runtime = user_runtime_dir()) return runtime->string() + "/" + identifier + ".instance";
  // Without a runtime folder, a folder of this user's own (a shared one like /tmp lets another
  // account make the folder first).
  const std::string base = user_cache_home().value_or("/tmp").string();
  return base + "/" + identifier + "-" + std::to_string(::getuid()) + "/" + identifier + ".instance";
}

bool SingleInstance::acquire(const std::string& identifier, const std::vector<std::string>& args) {
  std::string path = socket_path(identifier);
  std::string dir = path.substr(0, path.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (!private_folder(dir)) {
    // Running without the lock would let two instances share one data folder.
    const std::string text =
        "single instance: " + dir + " is not a folder only this user controls, so the program does not start";
    log_error(platform_log_target(), text);
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
  }
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return true;

  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
      ::chmod(path.c_str(), 0600);
      g_listen_fd = fd;
      return true;
    }
    ::close(fd);
    int connected = -1;
    switch (reach_instance(addr, connected)) {
      case Reach::Alive: hand_over(connected, encode(args)); return false;
      case Reach::Stale:
        ::unlink(path.c_str());  // nobody listens there: take the name
        break;
      case Reach::Unknown:
        log_warn(platform_log_target(), "single instance: the instance socket can be neither used nor reached");
        return true;
    }
  }
  return true;
}

void SingleInstance::listen(std::function<void(const InstanceMessage&)> handler, std::chrono::milliseconds back_off) {
  g_handler = std::move(handler);
  g_back_off = back_off;
  if (g_listen_fd < 0) return;
  const int fd = g_listen_fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_listen_retry.cancel();
  watch_listener(fd);
}

SingleInstance::Counts SingleInstance::counts() { return g_counts; }

}  // namespace quvo::platform
