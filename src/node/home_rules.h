#pragma once
// What the files of the node home say about this computer, decided once for both programs: the host
// reads the node home to learn whether the computer is paired or revoked, and the node decides by the
// same rule whether it may run and whether a login pairs anew. This file stands on the platform's
// base alone, so the node program compiles it in as well.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::node_home {

// PELKIN_NODE_HOME when set and not empty (unchanged), else ~/.pelkin-node (relative without HOME).
std::filesystem::path default_dir();

// Following symbolic links, the entry is a regular file.
bool regular_file_exists(const std::filesystem::path& path);

// The API URL config.json names without trailing "/"; `production_api_url` when it names none (no
// file, not a JSON object, no text "api_url", or one that is empty once trimmed).
std::string configured_api_url(const std::filesystem::path& dir, std::string_view production_api_url);

// The configured API URL differs byte for byte from `expected_api_url`; false while none is expected.
bool api_url_differs(const std::filesystem::path& dir, std::string_view expected_api_url,
                     std::string_view production_api_url);

// Credentials exist (tokens.json or paired.json is a regular file) and the node is configured for
// `expected_api_url`: a node paired against another service counts as not paired. Without an expected
// URL only the credentials count.
bool is_paired(const std::filesystem::path& dir, std::string_view expected_api_url,
               std::string_view production_api_url);

// revoked.json is a regular file.
bool is_revoked(const std::filesystem::path& dir);

}  // namespace quvo::node_home
