// Names and types of exchanged files: the accept groups, the type table and name cleaning.
#include <algorithm>
#include <string_view>

#include "files/files.h"
#include "platform/base/text.h"
#include "platform/base/utf8.h"

namespace quvo {
namespace {

// One accept wildcard and the extensions the open dialog's filter gets for it.
struct AcceptGroup {
  std::string_view accept;
  std::vector<std::string_view> extensions;
};

const AcceptGroup kAcceptGroups[] = {
    {"image/*", {"png", "jpg", "jpeg", "gif", "webp", "heic"}},
    {"audio/*", {"mp3", "m4a", "wav"}},
    {"video/*", {"mp4", "mov"}},
    {"text/*", {"txt", "md", "csv", "html"}},
};

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

// Searched with an already lower-cased extension; the first matching row wins.
const TypeRow kTypes[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"zip", "application/zip"},
};
constexpr std::string_view kUnknownType = "application/octet-stream";

// ASCII only, so the answer never depends on the locale.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Drops C0 controls, DEL and C1 controls, plus the reserved characters " * : < > ? |; slashes are
// already cut away by sanitize_file_name.
bool is_removed_from_names(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos;
}

// The length of the UTF-8 sequence that starts with `lead`, in well-formed text.
std::size_t sequence_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// Masks the lead's marker bits and joins six bits per continuation byte, checking none of them:
// bytes C3 A9 with length 2 give (0x03 << 6) | 0x29 = 0xE9.
char32_t scalar_at(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  switch (length) {
    case 1: return byte(0);
    case 2: return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

}  // namespace

std::vector<std::string> extensions_for_accept(const std::vector<std::string>& accept) {
  std::vector<std::string> out;
  for (const auto& raw : accept) {
    const std::string entry = platform::ascii_lower(platform::trim_white_space(platform::utf8_lossy(raw)));
    const auto group = std::find_if(std::begin(kAcceptGroups), std::end(kAcceptGroups),
                                    [&](const AcceptGroup& g) { return g.accept == entry; });
    if (group != std::end(kAcceptGroups)) {
      out.insert(out.end(), group->extensions.begin(), group->extensions.end());
    } else if (entry.size() > 1 && entry[0] == '.' && std::all_of(entry.begin() + 1, entry.end(), is_ascii_alnum)) {
      out.push_back(entry.substr(1));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string mime_for_extension(const std::filesystem::path& path) {
  // The last component; trailing separators do not make one.
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // Text after the last slash: "docs/Report.PDF//" is trimmed to "docs/Report.PDF", giving
  // "Report.PDF" and then "application/pdf".
  const std::string_view name = text.substr(text.rfind('/') == std::string_view::npos ? 0 : text.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A dot only at the start (".bashrc") marks a hidden name, not an extension; ".." needs its own
  // test because its last dot is at index 1.
  if (name == ".." || dot == std::string_view::npos || dot == 0) return std::string(kUnknownType);
  const std::string_view extension = name.substr(dot + 1);
  if (!platform::utf8_valid(extension)) return std::string(kUnknownType);
  const std::string lower = platform::ascii_lower(extension);
  for (const auto& row : kTypes) {
    if (row.extension == lower) return std::string(row.type);
  }
  return std::string(kUnknownType);
}

std::string sanitize_file_name(std::string_view name) {
  // Both separators are cut on every platform: "..\\a/b.txt" keeps "b.txt".
  const auto separator = name.find_last_of("/\\");
  if (separator != std::string_view::npos) name.remove_prefix(separator + 1);

  // The byte walk below takes lengths from lead bytes alone, so it depends on this conversion
  // giving well-formed UTF-8.
  const std::string text = platform::utf8_lossy(name);
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    // Whole sequences are kept or dropped, so removing a character never splits a multibyte one.
    const std::size_t length = sequence_length(static_cast<unsigned char>(text[at]));
    if (!is_removed_from_names(scalar_at(text, at, length))) kept.append(text, at, length);
    at += length;
  }
  // Trimming runs before the dots are stripped, so " .env" becomes "env"; dots inside or at the
  // end stay.
  std::string_view cleaned = platform::trim_white_space(kept);
  while (!cleaned.empty() && cleaned.front() == '.') cleaned.remove_prefix(1);
  // Nothing left, as from "...", "a/" or only control characters, gives the fixed fallback.
  if (cleaned.empty()) return "download";
  // The first 200 characters, not bytes.
  std::size_t end = 0;
  // Counts scalars, not bytes: 250 two-byte letters keep the first 200, which is 400 bytes.
  for (int count = 0; end < cleaned.size() && count < 200; ++count) {
    end += sequence_length(static_cast<unsigned char>(cleaned[end]));
  }
  return std::string(cleaned.substr(0, end));
}

}  // namespace quvo
