/*
 * Picks a MIME type for a served file: content_type_for tries the leading bytes against an ordered
 * signature table, with an AVIF test at one slot and an HTML tag test last, then falls back to a
 * table of path extensions. A path ending in ".svg" goes straight to the extension table, and an
 * unknown extension yields "text/html".
 */
#include "platform/app/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace quvo::platform {
namespace {

// Checking the size first keeps compare from throwing when `at` lies past the end, so short
// content just fails to match.
bool has_prefix_at(std::string_view s, std::size_t at, std::string_view sig) {
  return s.size() >= at + sig.size() && s.compare(at, sig.size(), sig) == 0;
}

using namespace std::string_view_literals;

bool is_avif(std::string_view c) {
  if (!has_prefix_at(c, 4, "ftyp")) return false;
  if (c.size() < 12) return false;
  auto brand_ok = [](std::string_view b) { return b == "avif" || b == "avis"; };
  if (brand_ok(c.substr(8, 4))) return true;
  // Compatible brands follow the major brand and the minor version, up to the box's size.
  std::size_t box = (static_cast<unsigned char>(c[0]) << 24) | (static_cast<unsigned char>(c[1]) << 16) |
                    (static_cast<unsigned char>(c[2]) << 8) | static_cast<unsigned char>(c[3]);
  // The box length, read big-endian from the first four bytes, is capped at the content size so
  // the brand loop stays inside the data; e.g. a declared 32-byte box in 20 bytes of content
  // checks only the brand at 16.
  box = std::min(box, c.size());
  for (std::size_t at = 16; at + 4 <= box; at += 4)
    if (brand_ok(c.substr(at, 4))) return true;
  return false;
}

bool is_html(std::string_view c) {
  static constexpr std::array<std::string_view, 17> openings = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t i = 0;
  while (i < c.size() && (c[i] == ' ' || c[i] == '\t' || c[i] == '\n' || c[i] == '\f' || c[i] == '\r')) ++i;
  std::string_view rest = c.substr(i);
  for (std::string_view open : openings) {
    // At least one byte must follow the opening, since that byte decides the match; the comparison
    // ignores ASCII case.
    if (rest.size() <= open.size()) continue;
    bool same = std::equal(open.begin(), open.end(), rest.begin(), [](char a, char b) {
      return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
    if (!same) continue;
    // Apart from "<!--", the name must end in a space or '>', so "<B" does not match text
    // beginning "<BRAND".
    char after = rest[open.size()];
    // "<!--" needs no delimiter after it.
    if (open == "<!--" || after == ' ' || after == '>') return true;
  }
  return false;
}

struct Signature {
  std::size_t offset;
  std::string_view bytes;
  const char* type;
};

// Tested in this order; HTML comes last.
constexpr std::array<Signature, 19> kSignatures = {{
    {0, "\0asm\1\0\0\0"sv, "application/wasm"},
    {0, "\x89PNG"sv, "image/png"},
    {8, "WEBP"sv, "image/webp"},
    {0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "BM"sv, "image/bmp"},
    {0, "%PDF"sv, "application/pdf"},
    {0, "PK\3\4"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {0,
     "\x7F"
     "ELF"sv,
     "application/x-executable"},
    {0, "wOFF\0\1\0\0"sv, "application/font-woff"},
    {0, "wOF2\0\1\0\0"sv, "application/font-woff"},
    {0, "\0\1\0\0\0"sv, "application/font-sfnt"},
}};
// AVIF has no fixed signature; it is tested between ICO and the rest.
constexpr std::size_t kAvifPosition = 4;

// Returns the first matching row's type; on reaching kAvifPosition the AVIF test runs before that
// row. Empty when neither a signature nor the HTML test matches.
std::string by_signature(std::string_view c) {
  for (std::size_t i = 0; i < kSignatures.size(); ++i) {
    if (i == kAvifPosition && is_avif(c)) return "image/avif";
    if (has_prefix_at(c, kSignatures[i].offset, kSignatures[i].bytes)) return kSignatures[i].type;
  }
  if (is_html(c)) return "text/html";
  return {};
}

// The extension is everything after the last dot, or the whole path without one; matching is exact
// and case-sensitive, so "CSS" also falls to "text/html".
std::string by_extension(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Row {
    std::string_view ext;
    const char* type;
  };
  static constexpr Row rows[] = {
      {"bin", "application/octet-stream"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const auto& r : rows)
    if (r.ext == ext) return r.type;
  return "text/html";
}

}  // namespace

std::string content_type_for(std::string_view content, std::string_view path) {
  // Only a lower-case ".svg" suffix skips the signature test.
  bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    std::string t = by_signature(content);
    if (!t.empty()) return t;
  }
  return by_extension(path);
}

}  // namespace quvo::platform
