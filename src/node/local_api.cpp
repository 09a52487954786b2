#include "node/local_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include "core/state.h"
#include "node/file_cache.h"
#include "node/home_files.h"
#include "platform/base/deadline_io.h"
#include "platform/base/process.h"
#include "platform/base/socket_owner.h"
#include "platform/base/unique_fd.h"
#include "platform/base/utf8.h"
#include "quvo-node/operations.h"

namespace quvo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
constexpr auto kWriteTimeout = 5s;
constexpr size_t kReadChunk = 8192;

std::atomic<uint64_t> next_request_id{1};

NodeError io_error(int error_number) { return NodeError::local("local API: " + platform::os_error_text(error_number)); }

// A TCP connect bounded by the connect time-out (the send time-out bounds a blocking connect); the
// socket or none. The socket stays blocking: each send and receive below asks not to wait, and
// waits in poll against its own deadline instead.
std::optional<int> connect_tcp(int family, const sockaddr* addr, socklen_t len) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{std::chrono::seconds(kConnectTimeout).count(), 0};
  int rc = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (rc == 0) rc = ::connect(fd, addr, len);
  if (rc != 0 && errno == EINTR) {
    // The connection goes on in the background; wait for its outcome.
    int err = platform::wait_ready(fd, POLLOUT, Clock::now() + kConnectTimeout);
    socklen_t size = sizeof err;
    if (err == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    rc = err == 0 ? 0 : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// A Unix socket connect: at once, or retried while the node's backlog is full, up to the connect
// time-out, so a node that stopped accepting cannot hold the caller.
std::optional<int> connect_unix(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  const auto deadline = Clock::now() + kConnectTimeout;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if ((errno != EAGAIN && errno != EINTR) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  return std::nullopt;
}

uid_t own_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  bool loopback = false;
};

// "host:port" as an IP socket address; no name look-up.
std::optional<Address> socket_address(const Endpoint& ep) {
  Address a;
  const std::string& h = ep.host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    const std::string inner = h.substr(1, h.size() - 2);
    if (::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(ep.port);
    a.len = sizeof(sockaddr_in6);
    a.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    return a;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(ep.port);
  a.len = sizeof(sockaddr_in);
  a.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  return a;
}

// node.sock, when it belongs to a node of this user: anyone able to bind it must not get the token.
std::expected<int, NodeError> connect_node_sock(const NodeHome& home) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (home.dir / node_home::kSocketFile).string();
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(NodeError::not_running());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto fd = connect_unix(addr);
  if (!fd) return std::unexpected(NodeError::not_running());
  platform::UniqueFd socket(*fd);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::unexpected(io_error(errno));
  if (peer.uid != own_uid()) return std::unexpected(NodeError::local("local API: node.sock belongs to another user"));
  return socket.release();
}

// The loopback TCP address of node.endpoint, when a listener of this user answers there.
std::expected<int, NodeError> connect_endpoint(const NodeHome& home, std::string_view text) {
  const auto endpoint = parse_endpoint(text);
  if (!endpoint) return std::unexpected(NodeError::local("unreadable node.endpoint"));
  const auto address = socket_address(*endpoint);
  if (!address) return std::unexpected(NodeError::local("bad endpoint file"));
  if (!address->loopback) return std::unexpected(NodeError::local("endpoint is not a loopback address"));
  const auto fd =
      connect_tcp(address->storage.ss_family, reinterpret_cast<const sockaddr*>(&address->storage), address->len);
  if (!fd) return std::unexpected(NodeError::not_running());
  platform::UniqueFd socket(*fd);
  // Any account may listen on a loopback port, the port of a node that died among them: the token
  // and the parameters go only to a listener of this user.
  const auto owner = platform::tcp_peer_owner(socket.get());
  if (owner && *owner != own_uid())
    return std::unexpected(NodeError::local("local API: node.endpoint belongs to another user"));
  // Where the kernel cannot tell who listens there, node.sock, whose owner it can tell, serves instead.
  if (!owner) return connect_node_sock(home);
  return socket.release();
}

// A free-form request object lists its members in ascending byte order of their keys, nested ones too.
nlohmann::json sorted(const Json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) out[k] = sorted(v);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(sorted(v));
    return out;
  }
  return nlohmann::json(value);
}

// Bytes up to and including the first line feed, or to the end of the stream; bounded in total time
// and size, so a node that trickles or never ends its line cannot hold the caller or fill memory.
std::expected<std::string, NodeError> read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  line.reserve(kReadChunk);
  char buf[kReadChunk];
  for (;;) {
    // The answer is usually there by the time we ask, so wait first and read once.
    if (const int err = platform::wait_ready(fd, POLLIN, deadline)) return std::unexpected(io_error(err));
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(io_error(errno));
    }
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      break;
    }
    line.append(chunk);
    if (line.size() > kMaxNodeAnswerBytes) return std::unexpected(NodeError::local("local API: answer too long"));
  }
  if (!platform::utf8_valid(line))
    return std::unexpected(NodeError::local("local API: stream did not contain valid UTF-8"));
  return line;
}

// The request and answer over a connected socket.
NodeResult exchange(int fd, const std::optional<std::string>& token, std::string_view op, Json params,
                    std::chrono::milliseconds timeout) {
  const uint64_t id = next_request_id.fetch_add(1, std::memory_order_relaxed);
  nlohmann::json request = params.is_object() ? sorted(params) : nlohmann::json::object();
  request["op"] = std::string(op);
  request["id"] = id;
  if (token) request["token"] = *token;
  std::string line;
  try {
    line = request.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(NodeError::local("bad request"));
  }
  line.push_back('\n');
  if (const int err = platform::send_all(fd, line, Clock::now() + kWriteTimeout)) return std::unexpected(io_error(err));
  auto answer = read_line(fd, timeout);
  if (!answer) return std::unexpected(answer.error());
  return parse_node_answer(*answer);
}

}  // namespace

std::string node_error_message(const NodeError& error) {
  if (error.kind == NodeErrorKind::NotRunning) return "The Quvo AI helper is not running.";
  return error.message;
}

bool is_allowed_node_op(std::string_view op) {
  return std::find(node::kOperations.begin(), node::kOperations.end(), op) != node::kOperations.end();
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  bool repeated = false;
  std::set<std::string> keys;
  const Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  const Json doc = parse_json(text, note_keys);
  if (doc.is_discarded() || repeated) return std::nullopt;
  const Json* host = nullptr;
  const Json* port = nullptr;
  if (doc.is_object()) {
    if (!doc.contains("host") || !doc.contains("port")) return std::nullopt;
    host = &doc["host"];
    port = &doc["port"];
  } else if (doc.is_array() && doc.size() == 2) {
    host = &doc[0];
    port = &doc[1];
  } else {
    return std::nullopt;
  }
  // A port is a whole number from 0 to 65535; the parser reads every non-negative whole number as unsigned.
  if (!host->is_string() || !port->is_number_unsigned() || port->get<uint64_t>() > 65535) return std::nullopt;
  const auto p = port->get<uint64_t>();
  return Endpoint{host->get<std::string>(), static_cast<uint16_t>(p)};
}

NodeResult parse_node_answer(std::string_view line) {
  const Json doc = parse_json(platform::trim_white_space(line));
  if (doc.is_discarded()) return std::unexpected(NodeError::local("The Quvo AI helper sent an unreadable answer."));
  if (doc.is_object()) {
    const auto ok = doc.find("ok");
    if (ok != doc.end() && ok->is_boolean() && ok->get<bool>()) {
      const auto result = doc.find("result");
      return result == doc.end() ? Json(nullptr) : *result;
    }
  }
  std::string message = "request failed";
  std::optional<std::string> code;
  if (doc.is_object()) {
    if (auto e = doc.find("error"); e != doc.end() && e->is_string()) message = e->get<std::string>();
    if (auto c = doc.find("code"); c != doc.end() && c->is_string()) code = c->get<std::string>();
  }
  if (code) return std::unexpected(NodeError{NodeErrorKind::Api, *code, message});
  return std::unexpected(NodeError{NodeErrorKind::Failed, {}, message});
}

NodeResult node_call(const NodeHome& home, std::string_view op, Json params, std::chrono::milliseconds timeout) {
  if (!is_allowed_node_op(op)) return std::unexpected(NodeError::local("operation not allowed: " + std::string(op)));

  // The token is read before the endpoint: the node publishes its endpoint before its token, so a
  // token read here never goes to the address of an earlier run.
  // Both are kept between calls and read again only when their files change (a node that restarts
  // replaces them).
  const auto token_file = home.dir / node_home::kControlTokenFile;
  const auto token = read_if_changed(token_file, [&] { return read_control_token(home); });
  const auto endpoint_file = home.dir / node_home::kEndpointFile;
  const auto endpoint = read_if_changed(endpoint_file, [&] { return read_text_file(endpoint_file); });
  const auto fd = endpoint ? connect_endpoint(home, *endpoint) : connect_node_sock(home);
  if (!fd) return std::unexpected(fd.error());
  platform::UniqueFd socket(*fd);
  return exchange(socket.get(), token, op, std::move(params), timeout);
}

bool is_unknown_op(const NodeError& error) { return node_error_message(error).find("unknown op") != std::string::npos; }

bool is_unknown_browser(const NodeError& error) {
  return node_error_message(error).find("browsers.set needs one of") != std::string::npos;
}

std::string node_op_sentence(const NodeError& error) {
  if (is_unknown_op(error)) return "Update the Quvo AI app to add API keys.";
  return node_error_message(error);
}

}  // namespace quvo
