#include "node/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "backend/env.h"
#include "platform/base/file_read.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

// The node's files are small documents; anything larger is not one of them.
constexpr size_t kMaxNodeHomeFileBytes = 4u << 20;

// The API URL the node is configured for, with production's as the default.
std::string configured_api_url(const NodeHome& home) {
  const auto text = read_text_file(home.dir / "config.json").value_or("");
  const Json doc = parse_json(text);
  if (doc.is_object()) {
    const auto it = doc.find("api_url");
    if (it != doc.end() && it->is_string()) {
      const auto url = without_trailing_slashes(it->get_ref<const std::string&>());
      if (!url.empty()) return std::string(url);
    }
  }
  // Built once: the poller asks on every tick.
  static const std::string production(without_trailing_slashes(production_environment().api_url));
  return production;
}

std::optional<std::string> device_id_in(const std::filesystem::path& file) {
  const auto text = read_text_file(file);
  if (!text) return std::nullopt;
  const Json doc = parse_json(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("deviceId");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Creates or truncates `path` with "1\n" (mode 0666 less the umask); true when all of it was written.
bool write_marker(const std::filesystem::path& dir, const char* name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "1\n", 2) == 2;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Only a regular file is read, to its real end: a FIFO or device put in the node home must not
  // hold the poller or the supervisor.
  auto bytes = platform::read_small_file(path, kMaxNodeHomeFileBytes);
  if (!bytes || !platform::utf8_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::filesystem::path node_home_dir() {
  const char* v = std::getenv("PELKIN_NODE_HOME");
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) / ".pelkin-node" : std::filesystem::path(".pelkin-node");
}

NodeHome set_expected_api_url(NodeHome home, std::string_view api_url) {
  home.expected_api_url = std::string(without_trailing_slashes(api_url));
  return home;
}

bool api_url_differs(const NodeHome& home) {
  if (home.expected_api_url.empty()) return false;
  return configured_api_url(home) != home.expected_api_url;
}

bool is_paired(const NodeHome& home) {
  if (!regular_file_exists(home.dir / "tokens.json") && !regular_file_exists(home.dir / "paired.json")) return false;
  return !api_url_differs(home);
}

bool is_revoked(const NodeHome& home) { return regular_file_exists(home.dir / "revoked.json"); }

void clear_revoked(const NodeHome& home) {
  std::error_code ec;
  std::filesystem::remove(home.dir / "revoked.json", ec);
}

std::optional<std::string> read_device_id(const NodeHome& home) {
  if (auto id = device_id_in(home.dir / "paired.json")) return id;
  return device_id_in(home.dir / "tokens.json");
}

std::optional<Json> read_link(const NodeHome& home) {
  const auto text = read_text_file(home.dir / "link.json");
  if (!text) return std::nullopt;
  Json doc = parse_json(*text);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

bool is_setup_done(const NodeHome& home) { return regular_file_exists(home.dir / "setup-done"); }

void mark_setup_done(const NodeHome& home) {
  if (is_setup_done(home)) return;
  write_marker(home.dir, "setup-done");
}

bool mark_autostart_set(const NodeHome& home) {
  if (regular_file_exists(home.dir / "autostart-set")) return false;
  return write_marker(home.dir, "autostart-set");
}

std::optional<std::string> read_control_token(const NodeHome& home) {
  const auto text = read_text_file(home.dir / "control.token");
  if (!text) return std::nullopt;
  const auto token = platform::trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace quvo
