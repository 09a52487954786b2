#pragma once
// Helpers of the utility commands that other modules use too.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app/app.h"

namespace quvo {

// Opens a link from the web client in the user's browser or mail program: it must parse as an
// absolute URL ("not a link") of the scheme https, http or mailto ("That kind of link can't be
// opened from here."); the normalised link goes to the desktop's default handler, whose error text
// is the failure otherwise.
std::expected<void, std::string> check_external_url(platform::App* app, std::string_view link);

// The scheme of a parsed link (already lower case) is https, http or mailto.
bool is_allowed_link_scheme(std::string_view scheme);

// The signed-out marker, "signed-out" in the application data folder: `session_state` writes it on a
// sign-out and removes it on a sign-in; start-up tells the node's supervisor from it. Only a regular
// file counts, not one reached through a link: another process may have put anything in its place.
std::filesystem::path signed_out_marker(const std::filesystem::path& data_folder);
bool is_signed_out(const std::filesystem::path& data_folder);
// Writes the marker ("1\n") on a sign-out or removes it on a sign-in; failures are ignored. The marker
// is written only as a regular file of its own: a link or a FIFO in its place is left as it is.
void record_signed_out(const std::filesystem::path& data_folder, bool signed_in);

inline constexpr std::size_t kClipboardLimit = 20'000;
inline constexpr std::size_t kQuickAskLimit = 4'000;

}  // namespace quvo
