/*
 * Keeps one running instance per user through a Unix stream socket in a folder only this user may
 * use. acquire first tries to bind and listen. If the name is taken, it connects, sends the
 * working folder and arguments as NUL-ended pieces, and waits for a one-byte reply. When no reply
 * comes, it clears the socket and tries once more. listen later adds the bound socket to the
 * default GLib main context, where on_connection reads each message, replies, and passes the
 * decoded message to the handler. Every setup failure answers true, so the process then runs on
 * its own.
 */
#include "platform/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace quvo::platform {
namespace {

// Set only by a successful bind in acquire; while it is -1, listen only stores the handler.
int g_listen_fd = -1;
std::function<void(const InstanceMessage&)> g_handler;

// A folder only this user may enter; refuses one that someone else owns or others can use.
bool private_folder(const std::string& dir) {
  // An existing folder passes this step and is judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st{};
  // lstat does not follow a symlink, so a link in the folder's place fails S_ISDIR.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // 077 masks the group and other permission bits; any of them set rejects the folder.
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The >= test leaves room for the terminating NUL that is copied below.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL, a closed peer fails the send instead of raising SIGPIPE; a short send
    // continues where it stopped.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the uid of the process at the other end; only the same user is accepted.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Message: the working folder and each argument, each followed by a NUL byte.
std::string encode(const std::vector<std::string>& args) {
  std::string out;
  char buf[4096];
  // If getcwd fails, for instance on a path longer than the buffer, the folder is sent as empty
  // text.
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
  // For example, "/w\0a\0b\0" gives cwd "/w" and args {"a","b"}. The trailing NUL ends the loop
  // without an empty argument, and a last piece that has no NUL is still taken.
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

gboolean on_connection(gint fd, GIOCondition, gpointer) {
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  if (!peer_is_us(client)) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  // A client that never closes its side holds the main loop for at most two seconds per recv.
  timeval tv{2, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Reading stops once more than 1 MiB has arrived; what arrived so far is still decoded.
    if (data.size() > (1u << 20)) break;
  }
  // The reply goes out before the handler runs, so the sending process can end without waiting for
  // the handling.
  send_all(client, "k");
  ::close(client);
  if (g_handler) g_handler(decode(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::string SingleInstance::socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // For identifier "app" and uid 1000 without XDG_RUNTIME_DIR, this gives
  // "/tmp/app-1000/app.instance". A relative XDG_RUNTIME_DIR is ignored.
  std::string base = (runtime && runtime[0] == '/') ? std::string(runtime)
                                                     : "/tmp/" + identifier + "-" + std::to_string(::getuid());
  return base + "/" + identifier + ".instance";
}

bool SingleInstance::acquire(const std::string& identifier, const std::vector<std::string>& args) {
  std::string path = socket_path(identifier);
  // The folder is everything before the last slash. In the XDG case that is the runtime folder
  // itself, so private_folder must find it owned by this user and closed to others.
  std::string dir = path.substr(0, path.rfind('/'));
  if (!private_folder(dir)) {
    log_warn("quvo_desktop_lib", "single instance: no private folder for the instance socket");
    return true;
  }
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return true;

  // The second round runs only when the first bind failed and the holder gave no acknowledgement.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
      ::chmod(path.c_str(), 0600);
      g_listen_fd = fd;
      return true;
    }
    ::close(fd);
    // Someone holds the name: hand the arguments over, or clear a stale socket and try again.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        peer_is_us(client)) {
      bool sent = send_all(client, encode(args));
      ::shutdown(client, SHUT_WR);
      char ack = 0;
      timeval tv{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool acked = sent && ::recv(client, &ack, 1, 0) == 1;
      ::close(client);
      // Only an acknowledged handover makes this process a second instance.
      if (acked) return false;
    } else if (client >= 0) {
      ::close(client);
    }
    ::unlink(path.c_str());
  }
  return true;
}

void SingleInstance::listen(std::function<void(const InstanceMessage&)> handler) {
  g_handler = std::move(handler);
  // Without a bound socket, only the handler is stored.
  if (g_listen_fd >= 0) g_unix_fd_add(g_listen_fd, G_IO_IN, on_connection, nullptr);
}

}  // namespace quvo::platform
