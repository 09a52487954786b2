#pragma once
// The node program and the processes the host runs from it: where the program is, the command line and
// environment of every node child, the long-running `run` child with its output in node.log, and one
// captured run of a sub-command.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/process.h"

namespace quvo {

// QUVO_NODE_BIN when set and not empty (unchanged, need not exist), else quvo-node beside the running
// executable; none when the executable's path cannot be had.
std::optional<std::filesystem::path> node_binary();

// The file stem is "python" or "pythonw" (ASCII letters in any case).
bool is_python_launcher(const std::filesystem::path& program);

// The program (with "-I -m pelkin_node" for a Python launcher), then "--home" and the folder; the
// node's environment entries (QUVO_APP_VERSION once start-up recorded the version); standard input from the null
// device, output and errors inherited. Callers append the sub-command and its arguments.
platform::Command node_command(const std::filesystem::path& program, const std::filesystem::path& home_dir);

// node.log larger than this is moved to node.log.1 when the next `run` child starts.
inline constexpr std::uintmax_t kNodeLogRotateBytes = 5'000'000;

// Starts `program run` for the node home with both output streams appended to `node_log` (rotated
// first when it is too large; discarded when `node_log` is empty) and SIGTERM as its parent-death
// signal. Only a regular file is written: a link or FIFO in its place is neither followed nor
// waited on, and the output is discarded with a warning. The node keeps the file bounded while it
// runs. Call it from the thread that owns the child for its whole life. The error is the system's
// description.
std::expected<platform::Child, std::string> spawn_node(const std::filesystem::path& program,
                                                       const std::filesystem::path& home_dir,
                                                       const std::filesystem::path& node_log);

// Ends the child in the slot (SIGTERM, SIGKILL after 3 s), reaps it and empties the slot.
void kill_node(std::optional<platform::Child>& slot);

// SIGTERM to the child and its process group; SIGKILL to both when it has not ended within 3 s.
inline void terminate_child_group(platform::Child& child) { child.terminate(std::chrono::seconds(3)); }

inline constexpr const char* kNodeMissingText = "The Quvo AI helper is missing from this installation.";

// One run of the node program with "--home", the folder and `args`; standard input and errors on the
// null device. `code` is -1 when a signal ended it; `stdout` is decoded as UTF-8 with replacements.
// A run that has not ended within node_cli_time_limit() is killed with its whole process group, so a
// hung node cannot hold the calling thread; that failure is kNodeCliTimedOutText.
struct NodeCliOutput {
  int code = 0;
  std::string stdout_text;
};
std::expected<NodeCliOutput, std::string> run_node_cli(const std::filesystem::path& home_dir,
                                                       const std::vector<std::string>& args);

inline constexpr const char* kNodeCliTimedOutText = "The Quvo AI helper did not answer in time.";
// How long one sub-command run may take: 60 s, far beyond a node that answers normally.
std::chrono::milliseconds node_cli_time_limit();
// For tests that need a hung node to be given up on sooner.
void set_node_cli_time_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace quvo
