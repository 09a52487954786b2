#include "node/home.h"

#include <fcntl.h>
#include <unistd.h>

#include "backend/env.h"
#include "node/home_files.h"
#include "node/home_rules.h"
#include "platform/base/file_read.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

// The node's files are small documents; anything larger is not one of them.
constexpr size_t kMaxNodeHomeFileBytes = 4u << 20;

// Production's API URL, without trailing "/", which a config.json naming none stands for. Built once:
// the poller asks on every tick.
std::string_view production_api_url() {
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

std::filesystem::path node_home_dir() { return node_home::default_dir(); }

NodeHome set_expected_api_url(NodeHome home, std::string_view api_url) {
  home.expected_api_url = std::string(without_trailing_slashes(api_url));
  return home;
}

bool api_url_differs(const NodeHome& home) {
  return node_home::api_url_differs(home.dir, home.expected_api_url, production_api_url());
}

bool is_paired(const NodeHome& home) {
  return node_home::is_paired(home.dir, home.expected_api_url, production_api_url());
}

bool is_revoked(const NodeHome& home) { return node_home::is_revoked(home.dir); }

void clear_revoked(const NodeHome& home) {
  std::error_code ec;
  std::filesystem::remove(home.dir / node_home::kRevokedFile, ec);
}

std::optional<std::string> read_device_id(const NodeHome& home) {
  if (auto id = device_id_in(home.dir / node_home::kPairedFile)) return id;
  return device_id_in(home.dir / node_home::kTokensFile);
}

std::optional<Json> read_link(const NodeHome& home) {
  const auto text = read_text_file(home.dir / node_home::kLinkFile);
  if (!text) return std::nullopt;
  Json doc = parse_json(*text);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

bool is_setup_done(const NodeHome& home) { return regular_file_exists(home.dir / node_home::kSetupDoneFile); }

void mark_setup_done(const NodeHome& home) {
  if (is_setup_done(home)) return;
  write_marker(home.dir, node_home::kSetupDoneFile);
}

bool mark_autostart_set(const NodeHome& home) {
  if (regular_file_exists(home.dir / node_home::kAutostartSetFile)) return false;
  return write_marker(home.dir, node_home::kAutostartSetFile);
}

std::optional<std::string> read_control_token(const NodeHome& home) {
  const auto text = read_text_file(home.dir / node_home::kControlTokenFile);
  if (!text) return std::nullopt;
  const auto token = platform::trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace quvo
