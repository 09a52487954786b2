#include "home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "log.h"
#include "node/home_files.h"
#include "node/home_rules.h"
#include "platform/base/atomic_write.h"
#include "platform/base/file_read.h"
#include "platform/base/text.h"

namespace quvo::node {

namespace {

// Every file of the home is small; a larger one is not one the node wrote.
constexpr size_t kMaxHomeFileBytes = 4u << 20;

}  // namespace

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> read_text(const fs::path& path) {
  // Only a regular file is read, so a FIFO or device put in the home cannot hold the node.
  auto bytes = platform::read_small_file(path, kMaxHomeFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<Json> read_json(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  Json doc = parse_json(*text);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  // Unique per process and call, so two writers never share one temporary file; the settling of a
  // pairing reads the writer's process id back from the name.
  static std::atomic<unsigned> counter{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  // Synced: a pairing's files must be whole on the disk before the commit file says they are.
  auto written = replace_through(tmp, path, bytes, /*synced=*/true);
  if (!written) return std::unexpected("cannot write " + path.filename().string() + ": " + written.error().message());
  return {};
}

std::expected<void, std::string> ensure_home(const Home& home) {
  std::error_code ec;
  if (fs::is_directory(home.dir, ec)) return {};
  if (!home.dir.parent_path().empty()) fs::create_directories(home.dir.parent_path(), ec);
  if (::mkdir(home.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_text("cannot create the node home " + home.dir.string()));
  return {};
}

bool is_paired(const Home& home, std::string_view expected_api_url) {
  return node_home::is_paired(home.dir, expected_api_url, kProductionApiUrl);
}

bool is_revoked(const Home& home) { return node_home::is_revoked(home.dir); }

PairedRecord read_paired(const Home& home) {
  PairedRecord record;
  for (const char* name : {node_home::kPairedFile, node_home::kTokensFile}) {
    auto doc = read_json(home.file(name));
    if (!doc) continue;
    if (record.device_id.empty()) record.device_id = string_member(*doc, "deviceId").value_or("");
    if (record.name.empty()) record.name = platform::trim_ascii(string_member(*doc, "name").value_or(""));
  }
  return record;
}

std::string computer_name(const Home& home) {
  auto record = read_paired(home);
  if (!record.name.empty()) return record.name;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string host(platform::trim_ascii(buf));
    if (!host.empty()) return host;
  }
  return "This computer";
}

std::optional<StopReason> read_stop_reason(const Home& home) {
  auto doc = read_json(home.file(node_home::kStopReasonFile));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto reason = doc->find("reason");
  auto at = doc->find("at");
  if (reason == doc->end() || !reason->is_string() || at == doc->end() || !at->is_number()) return std::nullopt;
  std::string text = reason->get<std::string>();
  if (text != "signed_out" && text != "app_quit" && text != "app_restarted") return std::nullopt;
  return StopReason{text, at->get<double>()};
}

void ensure_config(const Home& home) {
  auto path = home.file(node_home::kConfigFile);
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  Json config = {{"policy", {{"terminal_confinement", "strict"}}}};
  (void)write_private_file(path, config.dump(2));
}

bool full_access(const Home& home) {
  auto doc = read_json(home.file(node_home::kConfigFile));
  if (!doc) return false;
  if (!doc->is_object()) return false;
  auto policy = doc->find("policy");
  if (policy == doc->end() || !policy->is_object()) return false;
  return string_member(*policy, "terminal_confinement").value_or("") == "off";
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quvo::node
