/*
 * Decides, from the node home's files alone, where the home is, which API URL the node is
 * configured for, and whether it is paired or revoked. is_paired builds on api_url_differs, which
 * builds on configured_api_url. configured_api_url reads config.json through the size-bounded
 * reader and falls back to the production URL. The configured URL is stripped of trailing slashes
 * before it is compared, while the expected URL is compared as given. Nothing is cached: each call
 * stats or reads the files anew.
 */
#include "node/home_rules.h"

#include <sys/stat.h>

#include <cstdlib>

#include "node/home_files.h"
#include "platform/base/file_read.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"

namespace quvo::node_home {

namespace {

// config.json is a small document; anything larger is not one the node wrote.
constexpr size_t kMaxConfigBytes = 4u << 20;

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace

std::filesystem::path default_dir() {
  const char* v = std::getenv("PELKIN_NODE_HOME");
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  return home ? std::filesystem::path(home) / ".pelkin-node" : std::filesystem::path(".pelkin-node");
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string configured_api_url(const std::filesystem::path& dir, std::string_view production_api_url) {
  // Only a regular file is read, so a FIFO put in its place cannot hold the reader.
  auto text = platform::read_small_file(dir / kConfigFile, kMaxConfigBytes);
  if (text && platform::utf8_valid(*text)) {
    const Json doc = parse_json(*text);
    if (auto url = string_member(doc, "api_url")) {
      const auto bare = without_trailing_slashes(*url);
      // An "api_url" of only slashes trims to empty and falls back to production, as if none were
      // named.
      if (!bare.empty()) return std::string(bare);
    }
  }
  return std::string(without_trailing_slashes(production_api_url));
}

bool api_url_differs(const std::filesystem::path& dir, std::string_view expected_api_url,
                     std::string_view production_api_url) {
  // An empty expected URL means none is known yet, so config.json is not even read.
  if (expected_api_url.empty()) return false;
  return configured_api_url(dir, production_api_url) != expected_api_url;
}

bool is_paired(const std::filesystem::path& dir, std::string_view expected_api_url,
               std::string_view production_api_url) {
  if (!regular_file_exists(dir / kTokensFile) && !regular_file_exists(dir / kPairedFile)) return false;
  return !api_url_differs(dir, expected_api_url, production_api_url);
}

bool is_revoked(const std::filesystem::path& dir) { return regular_file_exists(dir / kRevokedFile); }

}  // namespace quvo::node_home
