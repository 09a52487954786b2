#pragma once
// The embedded web client: compressed files keyed by path, the script hashes of the security
// policy, and the serving of one request from them. Nothing here touches the disk.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/utf8.h"

namespace quvo::platform {

// The scheme and origin under which the embedded files are served.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// One compressed file: a complete Brotli stream at `offset` in the blob.
struct AssetEntry {
  std::string_view key;  // "/" + path relative to the web-client folder
  uint32_t offset;
  uint32_t size;
};

struct PageHashes {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

// The generated tables. `files` and `pages` are sorted by key in byte order.
struct AssetTable {
  std::span<const AssetEntry> files;
  const unsigned char* blob = nullptr;
  std::span<const std::string_view> script_hashes;  // sorted, duplicates kept
  std::span<const PageHashes> pages;
};

class WebClientAssets {
 public:
  WebClientAssets() = default;
  explicit WebClientAssets(AssetTable table) : table_(table) {}

  // The uncompressed bytes of the file with exactly this key; nothing for an unknown key or a
  // stream that does not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The script hashes, then the page's own hashes.
  std::vector<std::string_view> policy_hashes(std::string_view page_key) const;
  std::size_t size() const { return table_.files.size(); }
  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_{};
};

struct ServedFile {
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy, for HTML only
  std::string key;                    // the asset key that was served
};

// Resolves a request path (already cut at "?" or "#") with the fallbacks to the entry page.
std::expected<ServedFile, std::string> resolve_asset(const WebClientAssets& assets, std::string_view csp,
                                                     std::string_view path);

// The policy with the page's hashes added to "script-src".
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string_view>& hashes);

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one request of the embedded-file scheme. `origin` is the requesting page's origin.
Response serve_request(const WebClientAssets& assets, std::string_view csp, std::string_view url,
                       std::string_view origin);

// Percent-decodes a URL path; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace quvo::platform
