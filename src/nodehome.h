#pragma once
// The node home folder and the state files in it.
#include <filesystem>
#include <string>

namespace quvo {

struct NodeHome {
  std::filesystem::path dir;
  std::string expected_api_url;  // empty: no expectation
};

// PELKIN_NODE_HOME when set and not empty, else ~/.pelkin-node.
std::filesystem::path node_home_dir();
bool is_paired(const NodeHome& home);
bool is_revoked(const NodeHome& home);
bool api_url_differs(const NodeHome& home);
// Writes "1\n" to setup-done unless it exists; failures are ignored.
void mark_setup_done(const NodeHome& home);

}  // namespace quvo
