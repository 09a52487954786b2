#pragma once
// Writing plain text to the desktop clipboard.
#include <expected>
#include <optional>
#include <string>

namespace quvo::platform {

// Puts `text` (UTF-8) on the clipboard; from any thread (the write happens on the main thread).
std::expected<void, std::string> write_clipboard_text(const std::string& text);

// The clipboard's current text, or nothing. Main thread; for tests and diagnostics.
std::optional<std::string> read_clipboard_text();

}  // namespace quvo::platform
