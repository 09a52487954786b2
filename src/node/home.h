#pragma once
// The node home: the folder where the node keeps its state, and every file in it that the host reads
// or writes. Readers never fail: a missing, unreadable, non-UTF-8 or malformed file counts as absent.
// Nothing is cached; each call reads the file system at that moment.
#include <filesystem>
#include <optional>
#include <string>

#include "core/shared_types.h"
#include "node/home_rules.h"
#include "platform/base/json.h"

namespace quvo {

// PELKIN_NODE_HOME when set and not empty (unchanged), else ~/.pelkin-node (relative without HOME).
std::filesystem::path node_home_dir();

// The home with its expected API URL set to `api_url` without trailing "/".
NodeHome set_expected_api_url(NodeHome home, std::string_view api_url);

// Credentials exist (tokens.json or paired.json) and the node is configured for the expected API URL.
bool is_paired(const NodeHome& home);
// The node's configured API URL (production's when config.json names none) differs from the expected
// one; false while the expected URL is not known.
bool api_url_differs(const NodeHome& home);
bool is_revoked(const NodeHome& home);
void clear_revoked(const NodeHome& home);
// "deviceId" of paired.json, else of tokens.json.
std::optional<std::string> read_device_id(const NodeHome& home);
// link.json when it holds a JSON object.
std::optional<Json> read_link(const NodeHome& home);
bool is_setup_done(const NodeHome& home);
// Writes "1\n" to setup-done unless it exists; failures are ignored.
void mark_setup_done(const NodeHome& home);
// Writes "1\n" to autostart-set unless it exists; true only when this call wrote it.
bool mark_autostart_set(const NodeHome& home);
// control.token trimmed of white space; none when missing or blank.
std::optional<std::string> read_control_token(const NodeHome& home);

// The whole regular file as UTF-8 text; none when it is missing, not a regular file, unreadable,
// too large or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);
// Following symbolic links, the entry is a regular file.
using node_home::regular_file_exists;

}  // namespace quvo
