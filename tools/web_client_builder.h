#pragma once
// Turns a web-client folder into the embedded tables: one Brotli stream per file (quality 9,
// 22-bit window), the sorted script hashes, and the entry page's (empty) hash list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quvo::tools {

struct BuiltFile {
  std::string key;         // "/" + relative path
  std::string compressed;  // a complete Brotli stream
  std::size_t original_size = 0;
};

struct BuiltClient {
  std::vector<BuiltFile> files;            // sorted by key
  std::vector<std::string> script_hashes;  // sorted, duplicates kept
};

// Brotli quality 9 with a 22-bit window; an empty input gives the single byte 0x3B.
std::string brotli_compress(const std::string& data);

// "'sha256-" + Base64(SHA-256(data)) + "'".
std::string script_hash(const std::string& data);

// Reads and checks every file of the folder. Fails on an inline script in an HTML file and on a
// ".js" or ".css" file that would be served with another type.
std::expected<BuiltClient, std::string> build_web_client(const std::filesystem::path& folder);

// The generated C++ table, the blob of streams, and the assembly that embeds the blob.
std::string render_table_source(const BuiltClient& client);
std::string render_blob(const BuiltClient& client);
std::string render_blob_assembly(const std::filesystem::path& blob_path);

}  // namespace quvo::tools
