#pragma once
// What the tray shows for a node snapshot: the status line, the dot drawn into the tray image, the
// tooltip, the next calendar event and the menu. Pure: nothing here touches the desktop.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared_types.h"
#include "platform/desktop/tray.h"

namespace quvo {

// "This computer is not connected", "This computer is ready for Quvo", ...
std::string_view tray_line(Tray state);

// The dot's colour (RGBA) for a state; the ring around it is always 0B 0B 10 FF.
std::array<unsigned char, 4> tray_dot_colour(Tray state);

// The image with the state's dot and its ring drawn into the lower right corner, hard-edged.
platform::RgbaImage draw_tray_badge(const platform::RgbaImage& image, Tray state);

// The state's line, then " · " and the viewing text while someone views the screen.
std::string tray_tooltip(const Snapshot& snapshot);

// The user's next calendar event as the web client reported it.
struct NextEvent {
  std::string title;               // not blank; kept as received
  std::optional<std::string> url;  // a trimmed http(s) join link of at most 2048 bytes
  bool operator==(const NextEvent&) const = default;
};

// The event for set_tray_next's arguments: none for a missing or blank title; a url that is not a
// trimmed http(s) link of at most 2048 bytes is dropped.
std::optional<NextEvent> next_event_from(const std::optional<std::string>& title,
                                         const std::optional<std::string>& url);

// "Next: " and the trimmed title cut to 60 characters, then " · Join" when there is a join link.
std::string next_event_label(std::string_view title, bool has_link);

// The tray menu for a snapshot and the next event, in order.
std::vector<platform::TrayMenuItem> tray_menu_model(const Snapshot& snapshot, const std::optional<NextEvent>& next);

}  // namespace quvo
