#pragma once
// Links with the schemes "morlu" and "quvo" from the desktop: checked, normalised and passed to the
// main window's page as "deep-link"; and the registration that makes the desktop send them here.
#include <optional>
#include <string>
#include <string_view>

#include "platform/app/app.h"
#include "platform/base/json.h"

namespace quvo {

// The desktop entry that the installed package puts in the application list.
inline constexpr const char* kDesktopEntryId = "quvo-ai.desktop";
// The user's own hidden entry that takes the links when no installed entry does.
inline constexpr const char* kLinkHandlerEntryId = "quvo-ai-links.desktop";

// The link as the URL Standard serialises it, when it has at most 8192 bytes, parses as an absolute
// URL, its scheme is "morlu" or "quvo" and the serialisation has at most 8192 bytes too; else none.
std::optional<std::string> parse_deep_link(std::string_view text);

// Shows the main window and sends "deep-link" with the normalised link (held until the main page is
// ready); drops any other text with a warning that does not repeat it.
void handle_deep_link(platform::App& app, const std::string& text);

// The listener of newly arrived links: a JSON array of URL texts, each handled in order; any other
// payload is ignored.
void on_open_url(platform::App& app, const Json& payload);

// Listens for links of later launches, handles those the program was started with, and registers the
// schemes with the desktop in the background (a failure is a warning).
void install_deep_links(platform::App& app);

}  // namespace quvo
