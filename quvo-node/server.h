#pragma once
// The transport of the local API: a Unix socket (node.sock, mode 0600) and a loopback TCP listener
// whose address is published in node.endpoint. Each connection carries one request line and gets
// one answer line; then the node closes it.
//
// No client can hold the API from the host: request lines are read by one thread for every
// connection at once, each connection has one total deadline for its line, a connection of another
// user on the TCP port is closed as soon as it is accepted, and when too many lines are being read,
// the oldest connection of the peer holding the most gives way to the new one. Only complete lines
// reach the handlers, which run on threads of their own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "api.h"
#include "home.h"

namespace quvo::node {

inline constexpr size_t kMaxRequestBytes = 1 << 20;         // a request line longer than this is refused
inline constexpr size_t kMaxRequestMembers = 1000;          // an object of a request holding more is refused
inline constexpr std::chrono::seconds kRequestDeadline{5};  // for the whole request line
inline constexpr std::chrono::seconds kAnswerDeadline{5};   // for writing the whole answer
inline constexpr int kMaxReadingPerPeer = 64;               // connections of one user whose line is still coming
inline constexpr int kMaxReading = 256;                     // the same for everyone together
inline constexpr int kMaxAnswering = 64;                    // requests being handled at once; more are told "busy"

struct Listeners {
  int unix_fd = -1;  // -1 when the node home path is too long for a socket address
  int tcp_fd = -1;
  uint16_t port = 0;
};

// Binds both listeners (TCP on 127.0.0.1, an ephemeral port) and removes a stale node.sock first.
std::expected<Listeners, std::string> open_listeners(const Home& home);

// Serves connections until `stop_fd` becomes readable; then waits up to `drain_ms` for the answers
// in flight.
void serve(const Listeners& listeners, int stop_fd, Api& api, int drain_ms);

}  // namespace quvo::node
