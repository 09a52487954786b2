#pragma once
// The node's log: one time-stamped line per record on standard output, which the host appends
// to node.log. Tokens, keys and signatures are never logged.
#include <string_view>

namespace quvo::node {

void log_line(std::string_view message);

}  // namespace quvo::node
