/*
 * Serves the embedded web client from generated tables: serve_request strips query, fragment and
 * the app origin, resolve_asset tries several keys in turn, and each lookup is a binary search
 * followed by Brotli decoding. HTML pages also get the policy with their script hashes added to
 * script-src, and a path that resolves to nothing becomes a 500 plain-text response.
 */
#include "platform/app/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/app/content_type.h"
#include "platform/base/log.h"
#include "platform/base/text.h"

namespace quvo::platform {
namespace {

// The output buffer starts at the input size, at least 64 bytes, and doubles whenever the decoder
// needs room; e.g. 100 compressed bytes expanding to 500 grow it 100, 200, 400, 800 before it is
// cut to 500.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.resize(std::max<std::size_t>(size, 64));
  std::size_t available_in = size;
  const uint8_t* next_in = data;
  std::size_t total = 0;
  for (;;) {
    std::size_t available_out = out.size() - total;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + total;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Recomputed from the room left, so the write position stays right after each resize.
    total = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after a complete stream are a failure, not ignored.
      if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
      out.resize(total);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // corrupt stream, or it ended early
  }
}

// The binary search needs `files` sorted by key in byte order; only an exact match is returned.
const AssetEntry* find_entry(std::span<const AssetEntry> files, std::string_view key) {
  auto it = std::lower_bound(files.begin(), files.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == files.end() || it->key != key) return nullptr;
  return &*it;
}

std::string key_of(std::string_view text) {
  if (!text.empty() && text.front() == '/') return std::string(text);
  return "/" + std::string(text);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> WebClientAssets::get(std::string_view key) const {
  const AssetEntry* entry = find_entry(table_.files, key);
  if (!entry) return std::nullopt;
  return brotli_decode(table_.blob + entry->offset, entry->size);
}

// Shared script hashes come first, then those of every page whose key equals `page_key`.
std::vector<std::string_view> WebClientAssets::policy_hashes(std::string_view page_key) const {
  std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const auto& page : table_.pages)
    if (page.key == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  return out;
}

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(percent_decode(text)); }

// Splits on ';' and single spaces, drops empty directives and words, and rejoins with "; " and
// single spaces. Given hashes, each "script-src" gains "'self'" if absent, then every hash; a
// policy without script-src gets none added.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string_view>& hashes) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view piece = csp.substr(start, end - start);
    piece = trim_ascii(piece);
    if (!piece.empty()) {
      Directive d;
      std::size_t at = 0;
      bool first = true;
      // `<=` takes the last word, which has no space after it.
      while (at <= piece.size()) {
        std::size_t sp = piece.find(' ', at);
        if (sp == std::string_view::npos) sp = piece.size();
        std::string word(piece.substr(at, sp - at));
        if (first) d.name = std::move(word), first = false;
        else if (!word.empty()) d.sources.push_back(std::move(word));
        at = sp + 1;
      }
      directives.push_back(std::move(d));
    }
    start = end + 1;
  }
  if (!hashes.empty()) {
    for (auto& d : directives) {
      if (d.name != "script-src") continue;
      if (std::find(d.sources.begin(), d.sources.end(), "'self'") == d.sources.end()) d.sources.emplace_back("'self'");
      for (auto h : hashes) d.sources.emplace_back(h);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out += "; ";
    out += directives[i].name;
    for (const auto& s : directives[i].sources) out += " " + s;
  }
  return out;
}

std::expected<ServedFile, std::string> resolve_asset(const WebClientAssets& assets, std::string_view csp,
                                                     std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // Any unknown path ends at the entry page, e.g. "docs" tries "/docs", "/docs.html",
  // "/docs/index.html", then "/index.html".
  const std::string candidates[] = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"), "/index.html"};
  for (const auto& key : candidates) {
    auto content = assets.get(key);
    if (!content) continue;
    ServedFile served;
    // The type comes from the requested path, not the matched key, so an extensionless path is
    // decided first by the content's signature.
    served.content_type = content_type_for(*content, path);
    // Only ".html" keys get a policy, with hashes looked up by the matched key.
    if (ends_with(key, ".html")) served.policy = policy_with_hashes(csp, assets.policy_hashes(key));
    served.bytes = std::move(*content);
    served.key = key;
    return served;
  }
  std::string failure = "asset not found: " + path;
  log_error(platform_log_target(), failure);
  return std::unexpected(failure);
}

Response serve_request(const WebClientAssets& assets, std::string_view csp, std::string_view url,
                       std::string_view origin) {
  std::string_view text = url.substr(0, url.find_first_of("?#"));
  // A URL outside kAppOrigin becomes the empty path, which serves the entry page.
  std::string_view path = text.starts_with(kAppOrigin) ? text.substr(kAppOrigin.size()) : std::string_view();
  Response response;
  auto served = resolve_asset(assets, csp, path);
  // A failure still carries the Access-Control-Allow-Origin header.
  if (!served) {
    response.status = 500;
    response.headers = {{"Access-Control-Allow-Origin", std::string(origin)}, {"Content-Type", "text/plain"}};
    response.body = served.error();
    return response;
  }
  response.headers = {{"Access-Control-Allow-Origin", std::string(origin)}, {"Content-Type", served->content_type}};
  if (served->policy) response.headers.emplace_back("Content-Security-Policy", *served->policy);
  response.body = std::move(served->bytes);
  return response;
}

}  // namespace quvo::platform
