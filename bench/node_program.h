#pragma once
// The quvo-node a benchmark runs: QUVO_NODE_BIN, else the one in the build folder above bench/.
#include <cstdlib>
#include <filesystem>

namespace quvo::bench {

inline std::filesystem::path node_program() {
  if (const char* v = std::getenv("QUVO_NODE_BIN"); v && *v) return v;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quvo-node";
}

}  // namespace quvo::bench
