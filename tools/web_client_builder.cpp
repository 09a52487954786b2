#include "web_client_builder.h"

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/app/content_type.h"

namespace quvo::tools {
namespace fs = std::filesystem;

std::string brotli_compress(const std::string& data) {
  if (data.empty()) return std::string(1, '\x3B');
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()), static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An inline script is a <script> element with text or without a src attribute, an on... event
// handler attribute, or a javascript: link; the policy blocks all three.
std::optional<std::string> inline_script_in(const std::string& html) {
  std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t end = text.find('>', at);
    if (end == std::string::npos) return "an unterminated <script> tag";
    std::string tag = text.substr(at, end - at);
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    std::size_t close = text.find("</script", end);
    std::string body = close == std::string::npos ? "" : text.substr(end + 1, close - end - 1);
    bool blank = std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); });
    if (!has_src || !blank) return "an inline <script> element";
    at = end;
  }
  for (std::size_t i = 0; (i = text.find(" on", i)) != std::string::npos; ++i) {
    std::size_t j = i + 3;
    while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i + 3 && j < text.size() && text[j] == '=') {
      // Only inside a tag: the last '<' before it must come after the last '>'.
      auto lt = text.rfind('<', i), gt = text.rfind('>', i);
      if (lt != std::string::npos && (gt == std::string::npos || lt > gt))
        return "an inline event handler (" + text.substr(i + 1, j - i - 1) + ")";
    }
  }
  if (text.find("javascript:") != std::string::npos) return "a javascript: link";
  return std::nullopt;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::expected<BuiltClient, std::string> build_web_client(const fs::path& folder) {
  BuiltClient client;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::unexpected("not a folder: " + folder.string());
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) return std::unexpected("cannot read " + folder.string() + ": " + ec.message());
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string data = buffer.str();
    std::string key = "/" + fs::relative(it->path(), folder).generic_string();
    std::string type = platform::content_type_for(data, key);
    if (key.ends_with(".html")) {
      if (auto found = inline_script_in(data))
        return std::unexpected(key + " holds " + *found + ", which the security policy would block");
    }
    if (key.ends_with(".js") && type != "text/javascript")
      return std::unexpected(key + " would be served as " + type + " instead of text/javascript");
    if (key.ends_with(".css") && type != "text/css")
      return std::unexpected(key + " would be served as " + type + " instead of text/css");
    if (key.ends_with(".js")) client.script_hashes.push_back(script_hash(data));
    BuiltFile file{key, brotli_compress(data), data.size()};
    if (file.compressed.empty()) return std::unexpected("cannot compress " + key);
    client.files.push_back(std::move(file));
  }
  std::sort(client.files.begin(), client.files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  std::sort(client.script_hashes.begin(), client.script_hashes.end());
  return client;
}

std::string render_blob(const BuiltClient& client) {
  std::string blob;
  for (const auto& f : client.files) blob += f.compressed;
  return blob;
}

std::string render_table_source(const BuiltClient& client) {
  std::ostringstream out;
  out << "// Generated from the web-client folder; do not edit.\n"
      << "#include \"platform/app/embedded_files.h\"\n\n"
      << "extern \"C\" const unsigned char quvo_web_client_blob[];\n\n"
      << "namespace quvo::generated {\nnamespace {\nusing namespace std::string_view_literals;\n"
      << "constexpr platform::AssetEntry kFiles[] = {\n";
  std::size_t offset = 0;
  for (const auto& f : client.files) {
    out << "  {" << cpp_string(f.key) << "sv, " << offset << "u, " << f.compressed.size() << "u},\n";
    offset += f.compressed.size();
  }
  if (client.files.empty()) out << "  {\"\"sv, 0u, 0u},\n";
  out << "};\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : client.script_hashes) out << "  " << cpp_string(h) << "sv,\n";
  if (client.script_hashes.empty()) out << "  \"\"sv,\n";
  out << "};\n"
      << "constexpr platform::PageHashes kPages[] = {{\"/index.html\"sv, {}}};\n"
      << "}  // namespace\n\n"
      << "platform::AssetTable web_client_assets() {\n"
      << "  return {std::span(kFiles, " << client.files.size() << "), quvo_web_client_blob, "
      << "std::span(kScriptHashes, " << client.script_hashes.size() << "), std::span(kPages)};\n"
      << "}\n}  // namespace quvo::generated\n";
  return out.str();
}

std::string render_blob_assembly(const fs::path& blob_path) {
  std::ostringstream out;
  out << "  .section .rodata\n  .global quvo_web_client_blob\n  .balign 16\nquvo_web_client_blob:\n"
      << "  .incbin " << cpp_string(blob_path.string()) << "\n  .byte 0\n"
      << "  .section .note.GNU-stack,\"\",@progbits\n";
  return out.str();
}

}  // namespace quvo::tools
