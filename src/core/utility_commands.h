#pragma once
// Helpers of the core's utility commands that other modules use too.
#include <expected>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace quvo {

// Opens a link from the web client in the user's browser or mail program: it must parse as an
// absolute URL ("not a link") of the scheme https, http or mailto ("That kind of link can't be
// opened from here."); the normalised link goes to the desktop's default handler, whose error text
// is the failure otherwise.
std::expected<void, std::string> check_external_url(platform::App* app, std::string_view link);

// The scheme of a parsed link (already lower case) is https, http or mailto.
bool is_allowed_link_scheme(std::string_view scheme);

inline constexpr std::size_t kClipboardLimit = 20'000;
inline constexpr std::size_t kQuickAskLimit = 4'000;

}  // namespace quvo
