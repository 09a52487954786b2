#pragma once
// The transport of the local API: a Unix socket (node.sock, mode 0600) and a loopback TCP listener
// whose address is published in node.endpoint. Each connection carries one request line and gets
// one answer line; then the node closes it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "api.h"
#include "home.h"

namespace quvo::node {

inline constexpr size_t kMaxRequestBytes = 1 << 20;  // a request line longer than this is refused
inline constexpr int kMaxConnections = 64;            // connections served at once

struct Listeners {
  int unix_fd = -1;  // -1 when the node home path is too long for a socket address
  int tcp_fd = -1;
  uint16_t port = 0;
};

// Binds both listeners (TCP on 127.0.0.1, an ephemeral port) and removes a stale node.sock first.
std::expected<Listeners, std::string> open_listeners(const Home& home);

// Serves connections until `stop_fd` becomes readable. Each connection runs on its own thread;
// returns once no connection is left or after `drain_ms`.
void serve(const Listeners& listeners, int stop_fd, Api& api, int drain_ms);

// Reads one line of at most kMaxRequestBytes from `fd`, answers it with `api` and closes nothing.
void serve_connection(int fd, Api& api);

}  // namespace quvo::node
