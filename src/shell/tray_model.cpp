/*
 * Turns a node snapshot and the optional next calendar event into what the tray shows: a status
 * line per Tray state, a dot colour that draw_tray_badge paints into a copy of the tray image, the
 * tooltip, the next-event label and the ordered menu items. tray_tooltip and tray_menu_model both
 * start from tray_line and add viewing_text when it yields a value, so the tooltip and the top of
 * the menu read the same. next_event_from filters the raw title and url before an event can reach
 * tray_menu_model.
 */
#include "shell/tray_model.h"

#include <algorithm>
#include <cmath>

#include "platform/base/utf8.h"

namespace quvo {

// NotConnected breaks out of the switch and shares the final return with any value outside the
// listed enumerators.
std::string_view tray_line(Tray state) {
  switch (state) {
    case Tray::Connected: return "This computer is ready for Quvo";
    case Tray::Paused: return "Computer control is stopped";
    case Tray::NeedsApproval: return "Quvo is waiting for your approval";
    case Tray::NotConnected: break;
  }
  return "This computer is not connected";
}

std::array<unsigned char, 4> tray_dot_colour(Tray state) {
  switch (state) {
    case Tray::Connected: return {0x2E, 0xBD, 0x59, 0xFF};
    case Tray::Paused: return {0xEF, 0x40, 0x36, 0xFF};
    case Tray::NeedsApproval: return {0xF5, 0xA6, 0x23, 0xFF};
    case Tray::NotConnected: break;
  }
  return {0x8E, 0x8E, 0x93, 0xFF};
}

platform::RgbaImage draw_tray_badge(const platform::RgbaImage& image, Tray state) {
  platform::RgbaImage out = image;
  // A zero-height image comes back as an unchanged copy; a zero width simply leaves the loops
  // empty.
  if (image.height == 0) return out;
  const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  // The radius is 22% of the shorter side, but never under 3 pixels: a 16 x 16 image gets r = 3.52
  // and centre 11.48, while anything shorter than about 13.6 pixels uses 3.
  const float r = std::max(std::min(w, h) * 0.22f, 3.0f);
  const float cx = w - r - 1.0f, cy = h - r - 1.0f;
  const auto dot = tray_dot_colour(state);
  constexpr std::array<unsigned char, 4> ring{0x0B, 0x0B, 0x10, 0xFF};
  for (int row = 0; row < image.height; ++row) {
    for (int col = 0; col < image.width; ++col) {
      // Distances are measured from pixel centres, hence the half-pixel offset on both axes.
      const float dx = static_cast<float>(col) + 0.5f - cx, dy = static_cast<float>(row) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      // The dot test comes first, so pixels within r take the dot colour and only the band from r
      // to r + 1.5 takes the ring; colours replace pixels with no blending.
      const std::array<unsigned char, 4>* colour = d <= r ? &dot : d <= r + 1.5f ? &ring : nullptr;
      if (colour)
        std::copy(colour->begin(), colour->end(),
                  out.pixels.begin() + (static_cast<std::size_t>(row) * image.width + col) * 4);
    }
  }
  return out;
}

std::string tray_tooltip(const Snapshot& snapshot) {
  std::string tip(tray_line(snapshot.tray));
  if (auto viewing = viewing_text(snapshot.status)) tip += " \u00B7 " + *viewing;
  return tip;
}

std::optional<NextEvent> next_event_from(const std::optional<std::string>& title,
                                         const std::optional<std::string>& url) {
  // A title that is only white space gives no event; the kept title is the original, untrimmed,
  // while the url is trimmed before it is checked.
  if (!title || platform::trim_white_space(*title).empty()) return std::nullopt;
  NextEvent event{*title, std::nullopt};
  if (url) {
    std::string link(platform::trim_white_space(*url));
    // The 2048 limit applies to the trimmed link in bytes; a url that fails either check is
    // dropped, but the event is still returned without a link.
    if (link.size() <= 2048 && (link.starts_with("https://") || link.starts_with("http://")))
      event.url = std::move(link);
  }
  return event;
}

std::string next_event_label(std::string_view title, bool has_link) {
  // The title is trimmed here because next_event_from keeps it untrimmed.
  std::string label = "Next: " + std::string(platform::first_chars(platform::trim_white_space(title), 60));
  if (has_link) label += " \u00B7 Join";
  return label;
}

std::vector<platform::TrayMenuItem> tray_menu_model(const Snapshot& s, const std::optional<NextEvent>& next) {
  using Item = platform::TrayMenuItem;
  std::vector<Item> items;
  // The status and viewing lines pass false as the third argument, unlike the action items below.
  items.push_back(Item::item("status", std::string(tray_line(s.tray)), false));
  if (auto viewing = viewing_text(s.status)) items.push_back(Item::item("viewing", *viewing, false));
  items.push_back(Item::separator());
  items.push_back(Item::item("open", "Open Quvo AI"));
  items.push_back(Item::item("newwindow", "New Window"));
  items.push_back(Item::item("quickask", "Quick Ask"));
  items.push_back(Item::separator());
  // The next-event item appears only when an event is stored, and sits just before Open Calendar.
  if (next) items.push_back(Item::item("next-event", next_event_label(next->title, next->url.has_value())));
  items.push_back(Item::item("go-calendar", "Open Calendar"));
  items.push_back(Item::item("go-automations", "Automations"));
  items.push_back(Item::separator());
  items.push_back(Item::item("computer", "This computer\u2026"));
  items.push_back(Item::separator());
  // Exactly one of resume and stop is listed: resume while paused, otherwise stop, whose third
  // argument follows s.reachable.
  if (s.tray == Tray::Paused) items.push_back(Item::item("resume", "Turn computer control back on"));
  else items.push_back(Item::item("stop", "Emergency stop", s.reachable));
  items.push_back(Item::item("update", "Check for updates"));
  items.push_back(Item::separator());
  items.push_back(Item::item("quit", "Quit Quvo AI"));
  return items;
}

}  // namespace quvo
