// What the tray shows for a snapshot: the status dot drawn into the tray image at its exact pixels, the
// tooltip, the next calendar event and the menu, item by item.
#include <gtest/gtest.h>

#include "context/generated.h"
#include "node/snapshot.h"
#include "shell/tray_model.h"

namespace quvo {
namespace {

using Rgba = std::array<unsigned char, 4>;

// Appends one RGBA quadruple per pixel to an initially empty buffer, so the result holds w * h * 4
// bytes in row-major order. A zero width or height gives an empty buffer.
platform::RgbaImage filled(int w, int h, Rgba colour) {
  platform::RgbaImage image{w, h, {}};
  for (int i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
  return image;
}

// Reads the four bytes at (row * width + col) * 4; for (48, 48) in a 64-wide image that is byte
// 12480. The size_t cast keeps the product out of int, and there is no bounds check, so row and
// col must lie inside the image.
Rgba pixel(const platform::RgbaImage& image, int row, int col) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(row) * image.width + col) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A translucent colour unlike every dot colour, so any pixel the badge leaves untouched can be
// recognised.
constexpr Rgba kBackground{0x10, 0x20, 0x30, 0x40};
constexpr Rgba kRing{0x0B, 0x0B, 0x10, 0xFF};

TEST(TrayBadge, DotAndRingCoverExactlyTheirPixels) {
  const auto image = filled(64, 64, kBackground);
  const Rgba green{0x2E, 0xBD, 0x59, 0xFF};
  const auto out = draw_tray_badge(image, Tray::Connected);
  struct Case {
    int row, col;
    Rgba expected;
  } cases[] = {
      {48, 48, green},        // 0.6 from the centre (48.92, 48.92)
      {48, 34, kRing},        // 14.43: between r = 14.08 and r + 1.5
      {48, 33, kRing},        // 15.43
      {48, 32, kBackground},  // 16.43
      {63, 48, kRing},        // the bottom row next to the dot takes the ring
      {48, 63, kRing},        // and so does the rightmost column
      {62, 48, green},        // one pixel inside the edge is still dot
      {0, 0, kBackground},   {20, 60, kBackground},
  };
  // Printing row and col makes a failing case name its pixel.
  for (const auto& c : cases) EXPECT_EQ(pixel(out, c.row, c.col), c.expected) << c.row << "," << c.col;
  EXPECT_EQ(pixel(image, 48, 48), kBackground) << "the source image is left alone";
}

// Pixel (50, 50) sits 1.5 from the 64-pixel centre, well inside the dot, so it reads the pure
// state colour.
TEST(TrayBadge, EachStateHasItsColourAndSmallImagesAMinimumRadius) {
  const auto image = filled(64, 64, kBackground);
  struct Case {
    Tray state;
    Rgba dot;
  } cases[] = {
      {Tray::NotConnected, {0x8E, 0x8E, 0x93, 0xFF}},
      {Tray::Connected, {0x2E, 0xBD, 0x59, 0xFF}},
      {Tray::Paused, {0xEF, 0x40, 0x36, 0xFF}},
      {Tray::NeedsApproval, {0xF5, 0xA6, 0x23, 0xFF}},
  };
  // tray_name labels the failing state in the message.
  for (const auto& c : cases) EXPECT_EQ(pixel(draw_tray_badge(image, c.state), 50, 50), c.dot) << tray_name(c.state);

  // 10 x 10: 0.22 * 10 is below 3, so r = 3 and the centre is (6, 6).
  const auto small = draw_tray_badge(filled(10, 10, kBackground), Tray::Paused);
  EXPECT_EQ(pixel(small, 6, 3), (Rgba{0xEF, 0x40, 0x36, 0xFF}));  // 2.55 away
  EXPECT_EQ(pixel(small, 6, 2), kRing);                           // 3.54 away
  EXPECT_EQ(pixel(small, 6, 1), kBackground);                     // 4.53 away
  // A 0 x 0 image must come back equal and empty, with nothing drawn and no out-of-range write.
  EXPECT_EQ(draw_tray_badge(platform::RgbaImage{0, 0, {}}, Tray::Paused), (platform::RgbaImage{0, 0, {}}));
}

TEST(TrayBadge, TheBuiltInTrayImageIsA64PixelRgbaPng) {
  // The image is built into the binary, so decoding it needs no file on disk.
  auto image = platform::decode_png(generated::tray_png());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64);
  EXPECT_EQ(image->height, 64);
  EXPECT_EQ(image->pixels.size(), 64u * 64 * 4);
  // Only the first 40 bytes are passed; a truncated PNG must fail to decode rather than yield a
  // partial image.
  EXPECT_FALSE(platform::decode_png(std::span<const unsigned char>(generated::tray_png().data(), 40)));
}

TEST(TrayNextEvent, TitleAndJoinLinkAreCheckedAndLabelled) {
  // The prefix is 21 bytes, so this URL is exactly 2048 bytes. The "2049-byte link" case adds one
  // byte past that and loses its link.
  const std::string long_url = "https://meet.example/" + std::string(2048 - 21, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> title, url;
    std::optional<NextEvent> expected;
    std::string label;
  } cases[] = {
      {"title and link", "Standup", " https://meet.example/1 ", NextEvent{"Standup", "https://meet.example/1"},
       "Next: Standup \u00B7 Join"},
      {"http link", "A", "http://x.example", NextEvent{"A", "http://x.example"}, "Next: A \u00B7 Join"},
      {"title kept untrimmed", "  Review  ", std::nullopt, NextEvent{"  Review  ", std::nullopt}, "Next: Review"},
      {"another scheme", "A", "ftp://x.example", NextEvent{"A", std::nullopt}, "Next: A"},
      {"scheme in capitals", "A", "HTTPS://x.example", NextEvent{"A", std::nullopt}, "Next: A"},
      {"2048-byte link", "A", long_url, NextEvent{"A", long_url}, "Next: A \u00B7 Join"},
      {"2049-byte link", "A", long_url + "x", NextEvent{"A", std::nullopt}, "Next: A"},
      {"blank title", " \t", "https://x.example", std::nullopt, ""},
      {"no title", std::nullopt, "https://x.example", std::nullopt, ""},
  };
  // A blank or missing title gives no event, so the label is only checked when an event exists.
  for (const auto& c : cases) {
    const auto event = next_event_from(c.title, c.url);
    EXPECT_EQ(event, c.expected) << c.name;
    if (event) {
      // Only whether a URL exists reaches the label, so the " · Join" suffix depends on its
      // presence, not its text.
      EXPECT_EQ(next_event_label(event->title, event->url.has_value()), c.label) << c.name;
    }
  }
  // 100 characters (two bytes each) are cut to their first 60.
  std::string title;
  for (int i = 0; i < 100; ++i) title += "\u00E9";
  EXPECT_EQ(next_event_label(title, false), "Next: " + title.substr(0, 120));
}

// The menu as "id:label" texts, "-" for a separator, "(off)" after a disabled item.
std::vector<std::string> menu_text(const Snapshot& s, const std::optional<NextEvent>& next) {
  // Flattens each menu item into one comparable string, so a whole menu is checked with a single
  // EXPECT_EQ.
  std::vector<std::string> out;
  for (const auto& item : tray_menu_model(s, next))
    out.push_back(item.is_separator() ? "-" : item.id + ":" + item.label + (item.enabled ? "" : "(off)"));
  return out;
}

TEST(TrayMenu, FollowsTheSnapshotAndTheNextEvent) {
  Snapshot connected;
  // Only this snapshot is reachable and paired. A default Snapshot gives the "not connected"
  // status and a disabled stop item.
  connected.reachable = connected.paired = true;
  connected.tray = Tray::Connected;
  Snapshot unreachable;
  // Paused is also unreachable, yet it still offers "resume" rather than a disabled stop.
  Snapshot paused = connected;
  paused.reachable = false;
  paused.tray = Tray::Paused;
  Snapshot viewed = connected;
  viewed.status = Json::parse(R"({"screen_viewing": {"active": true}})");
  Snapshot not_viewed = connected;
  // "active" here is the string "true", not a boolean, so no viewing line may appear.
  not_viewed.status = Json::parse(R"({"screen_viewing": {"active": "true", "viewer": "Ann"}})");

  const std::vector<std::string> middle = {"-", "open:Open Quvo AI", "newwindow:New Window", "quickask:Quick Ask", "-"};
  const std::vector<std::string> rest = {"go-calendar:Open Calendar", "go-automations:Automations", "-",
                                         "computer:This computer\u2026", "-"};
  // Builds an expected menu in its fixed order: the head lines, the middle block, an optional
  // next-event line, the navigation block, then the control item, update, a separator and quit.
  // Only the head, next and control parts vary between cases.
  auto menu = [&](std::vector<std::string> head, std::optional<std::string> next, std::string control) {
    std::vector<std::string> m = std::move(head);
    m.insert(m.end(), middle.begin(), middle.end());
    if (next) m.push_back(*next);
    m.insert(m.end(), rest.begin(), rest.end());
    for (const auto& tail :
         {control, std::string("update:Check for updates"), std::string("-"), std::string("quit:Quit Quvo AI")})
      m.push_back(tail);
    return m;
  };
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::optional<NextEvent> next;
    std::vector<std::string> expected;
    std::string tooltip;
  } cases[] = {
      {"initial", Snapshot{}, std::nullopt,
       menu({"status:This computer is not connected(off)"}, std::nullopt, "stop:Emergency stop(off)"),
       "This computer is not connected"},
      {"connected: stop enabled", connected, std::nullopt,
       menu({"status:This computer is ready for Quvo(off)"}, std::nullopt, "stop:Emergency stop"),
       "This computer is ready for Quvo"},
      {"unreachable: stop shown but disabled", unreachable, std::nullopt,
       menu({"status:This computer is not connected(off)"}, std::nullopt, "stop:Emergency stop(off)"),
       "This computer is not connected"},
      {"paused: resume in place of stop", paused, std::nullopt,
       menu({"status:Computer control is stopped(off)"}, std::nullopt, "resume:Turn computer control back on"),
       "Computer control is stopped"},
      {"viewed: a viewing line", viewed, NextEvent{"Sync", "https://x.example"},
       menu({"status:This computer is ready for Quvo(off)", "viewing:Being viewed from Quvo(off)"},
            "next-event:Next: Sync \u00B7 Join", "stop:Emergency stop"),
       "This computer is ready for Quvo \u00B7 Being viewed from Quvo"},
      {"active as a string: no viewing line", not_viewed, NextEvent{"Sync", std::nullopt},
       menu({"status:This computer is ready for Quvo(off)"}, "next-event:Next: Sync", "stop:Emergency stop"),
       "This computer is ready for Quvo"},
  };
  // The menu and the tooltip are checked together per case. A viewing line also appears in the
  // tooltip, joined to the status with " · ".
  for (const auto& c : cases) {
    EXPECT_EQ(menu_text(c.snapshot, c.next), c.expected) << c.name;
    EXPECT_EQ(tray_tooltip(c.snapshot), c.tooltip) << c.name;
  }
}

}  // namespace
}  // namespace quvo
