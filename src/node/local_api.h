#pragma once
// The client of the running node's local API: one compact JSON request line with an allowed operation,
// a request id and the control token, over the loopback TCP endpoint or node.sock; one JSON answer line.
// Every call has its own connection, so calls from any number of threads may run at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "node/home.h"
#include "platform/base/json.h"

namespace quvo {

namespace platform {
class App;
}

enum class NodeErrorKind {
  NotRunning,  // no connection could be made
  Failed,      // the node refused the request without a string code
  Api,         // the node refused it with a string code
  Local,       // the host's side failed: the allow-list, the endpoint file, I/O or an unreadable answer
};

struct NodeError {
  NodeErrorKind kind = NodeErrorKind::Local;
  std::string code;     // Api only
  std::string message;  // not for NotRunning

  static NodeError not_running() { return {NodeErrorKind::NotRunning, {}, {}}; }
  static NodeError local(std::string message) { return {NodeErrorKind::Local, {}, std::move(message)}; }
  bool operator==(const NodeError&) const = default;
};

using NodeResult = std::expected<Json, NodeError>;

// The text shown to the user: "The Quvo AI helper is not running." or the error's message.
std::string node_error_message(const NodeError& error);

// The operations the client sends are those the node serves (quvo-node/operations.h); any other is
// refused before a connection is made.
bool is_allowed_node_op(std::string_view op);

// Sends `op` with `params` (an object; anything else is dropped) and answers the node's result.
// `timeout` bounds the wait for the answer; connecting is bounded by 2 s and writing by 5 s.
NodeResult node_call(const NodeHome& home, std::string_view op, Json params, std::chrono::milliseconds timeout);

// The answer line to a result or a NodeError.
NodeResult parse_node_answer(std::string_view line);

// The node does not know the operation (an older node). Such a node says so only in its error's
// text, so this and is_unknown_browser are the one place that reads it; callers branch on them instead.
bool is_unknown_op(const NodeError& error);
// The node serves "browsers.set" but not the browser asked for (an older node, which lists the ones it
// knows in its error's text).
bool is_unknown_browser(const NodeError& error);

// The sentence for a failed call of the commands that manage coding keys: an unknown operation asks
// for an update of the app, anything else is node_error_message.
std::string node_op_sentence(const NodeError& error);

// The node's loopback TCP address, as node.endpoint holds it.
struct Endpoint {
  std::string host;  // an IP literal, IPv6 in brackets
  uint16_t port = 0;
};
// An object with "host" and "port" (no key twice), or a [host, port] array; none otherwise.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Answers longer than this are refused, so a node that never ends its line cannot exhaust memory.
inline constexpr size_t kMaxNodeAnswerBytes = 16u << 20;

}  // namespace quvo
