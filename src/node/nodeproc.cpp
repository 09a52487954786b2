#include "node/nodeproc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "context/context.h"
#include "node/home.h"
#include "platform/base/io_error.h"
#include "platform/base/log.h"
#include "platform/base/regular_file.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// node.log opened for appending, or -1 when something other than a regular file of its own has its
// name: a link is not followed, a FIFO does not hold the opening thread, a second name of another
// file is not written through, and none of them gets the output.
std::expected<int, int> open_node_log(const std::filesystem::path& node_log) {
  const auto fd = platform::open_regular_for_write(node_log, platform::WriteMode::Append, 0666);
  if (fd) return *fd;
  const int error = fd.error();
  // ELOOP: a link; ENXIO: a FIFO or anything else that is not a file; EISDIR: a folder; EMLINK: a
  // second name.
  if (error == ELOOP || error == ENXIO || error == EISDIR || error == EMLINK || error == EWOULDBLOCK) {
    platform::log_warn(
        "quvo_desktop_lib::supervisor",
        node_log.filename().string() + " is not a regular file of its own; the helper's output is not kept");
    return -1;
  }
  return std::unexpected(error);
}

}  // namespace

std::optional<std::filesystem::path> node_binary() {
  const char* v = std::getenv("QUVO_NODE_BIN");
  if (v && *v) return std::filesystem::path(v);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path() / "quvo-node";
}

bool is_python_launcher(const std::filesystem::path& program) {
  // std::filesystem's stem keeps a leading-dot name whole, as wanted.
  const std::string stem = program.filename().stem().string();
  if (!platform::utf8_valid(stem)) return false;
  return ascii_iequals(stem, "python") || ascii_iequals(stem, "pythonw");
}

platform::Command node_command(const std::filesystem::path& program, const std::filesystem::path& home_dir) {
  platform::Command c;
  c.program = program.string();
  // A Python launcher runs the node from the service's Python package, and "pelkin_node" is that
  // package's module name, so the name stays as it is.
  if (is_python_launcher(program)) c.args = {"-I", "-m", "pelkin_node"};
  c.args.push_back("--home");
  c.args.push_back(home_dir.string());
  c.env = {{"PYTHONUNBUFFERED", "1"}, {"PYTHONUTF8", "1"}};
  if (auto version = app_version()) c.env.emplace_back("QUVO_APP_VERSION", *version);
  c.in = platform::Stdio::null();
  c.out = platform::Stdio::inherit();
  c.err = platform::Stdio::inherit();
  return c;
}

std::expected<platform::Child, std::string> spawn_node(const std::filesystem::path& program,
                                                       const std::filesystem::path& home_dir,
                                                       const std::filesystem::path& node_log) {
  auto command = node_command(program, home_dir);
  command.args.push_back("run");
  command.parent_death_signal = true;
  // Without a log folder (there is no data folder at all) the node's output is not kept.
  int log_fd = -1, err_fd = -1;
  if (!node_log.empty()) {
    struct stat st {};
    if (::lstat(node_log.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) > kNodeLogRotateBytes) {
      auto rotated = node_log;
      rotated.replace_extension("log.1");
      ::rename(node_log.c_str(), rotated.c_str());
    }
    auto opened = open_node_log(node_log);
    if (!opened) return std::unexpected(platform::os_error_text(opened.error()));
    log_fd = *opened;
    if (log_fd < 0) {
      command.out = platform::Stdio::null();
      command.err = platform::Stdio::null();
    }
  }
  if (log_fd >= 0) {
    err_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
    if (err_fd < 0) {
      const int e = errno;
      ::close(log_fd);
      return std::unexpected(platform::os_error_text(e));
    }
    command.out = platform::Stdio::from(log_fd);
    command.err = platform::Stdio::from(err_fd);
  }
  auto child = platform::Child::spawn(command);
  if (log_fd >= 0) {
    ::close(log_fd);
    ::close(err_fd);
  }
  if (!child) return std::unexpected(platform::os_error_text(child.error()));
  return std::move(*child);
}

void kill_node(std::optional<platform::Child>& slot) {
  if (!slot) return;
  platform::Child child = std::move(*slot);
  slot.reset();
  terminate_child_group(child);
  if (auto waited = child.wait(); !waited)
    platform::log_warn("quvo_desktop_lib::supervisor",
                       "the stopped node was not reaped: " + platform::os_error_text(waited.error()));
}

namespace {
std::atomic<std::chrono::milliseconds::rep> cli_limit_ms{60'000};
}  // namespace

std::chrono::milliseconds node_cli_time_limit() { return std::chrono::milliseconds(cli_limit_ms.load()); }

void set_node_cli_time_limit_for_tests(std::chrono::milliseconds limit) { cli_limit_ms = limit.count(); }

std::expected<NodeCliOutput, std::string> run_node_cli(const std::filesystem::path& home_dir,
                                                       const std::vector<std::string>& args) {
  const auto program = node_binary();
  if (!program || !regular_file_exists(*program)) return std::unexpected(kNodeMissingText);
  auto command = node_command(*program, home_dir);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.err = platform::Stdio::null();
  auto run = platform::run_captured(std::move(command), node_cli_time_limit());
  if (!run && run.error() == ETIMEDOUT) return std::unexpected(kNodeCliTimedOutText);
  if (!run) return std::unexpected(platform::io_error_kind_text(run.error()));
  if (run->truncated) {
    // The node's output is read line by line: a line cut at the cap is not one it wrote.
    platform::log_warn("quvo_desktop_lib::node",
                       "the helper's command line wrote more than is read; the rest was dropped");
    run->out.erase(run->out.rfind('\n') == std::string::npos ? 0 : run->out.rfind('\n') + 1);
  }
  return NodeCliOutput{run->status.code.value_or(-1), platform::utf8_lossy(run->out)};
}

}  // namespace quvo
