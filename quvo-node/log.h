#pragma once
// The node's log: one time-stamped line per record on standard output, which the host appends
// to node.log. Tokens, keys and signatures are never logged.
#include <string>
#include <string_view>

namespace quvo::node {

void log_line(std::string_view message);

// "<what>: <the system's words for errno>", for a log line or an error; read errno before anything
// else can change it.
std::string errno_text(std::string_view what);

}  // namespace quvo::node
