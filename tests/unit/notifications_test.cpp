// The filters of the notify command: repeats within 5 whole seconds (on an injected clock), the chat on
// screen, and which in-app paths a notification may carry and a tap may open.
#include <gtest/gtest.h>

#include "shell/notifications.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RecentNotifications, RepeatsWithinFiveWholeSecondsAreDuplicates) {
  Clock::time_point now{};
  RecentNotifications recent([&] { return now; });
  struct Step {
    std::chrono::milliseconds at;
    const char* title;
    std::optional<std::string> body;
    bool duplicate;
  } steps[] = {
      {0ms, "New message", "hello", false},
      {1000ms, "New message", "hello", true},   // a repeat 1 s later
      {1000ms, "New message", "other", false},  // same title, another body
      {1500ms, "Ping", std::nullopt, false},
      {1600ms, "Ping", "", true},               // no body and an empty body are the same
      {4999ms, "New message", "hello", true},   // 4.999 s is 4 whole seconds; not renewed
      {5000ms, "New message", "hello", false},  // 5 s after the first: shown again
      {5001ms, "New message", "hello", true},   // and recorded anew
      {6500ms, "Ping", std::nullopt, false},    // 5 s after 1.5 s
      {6500ms,
       "a\x01"
       "b",
       "c", false},  // the separator cannot join two pairs
      {6500ms, "a",
       "\x01"
       "b\x01"
       "c",
       false},
  };
  for (const auto& s : steps) {
    now = Clock::time_point(s.at);
    EXPECT_EQ(recent.is_duplicate(s.title, s.body), s.duplicate) << s.at.count() << " ms: " << s.title;
  }
}

TEST(NotificationPaths, OnlyInAppPathsAreAttachedAndOpened) {
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/app", true},
      {"/app/chat/1", true},
      {"/app?x=1", true},
      {"/app#top", true},
      {"/apps", false},
      {"app/chat", false},
      {"/APP", false},
      {"", false},
      {"/app/" + std::string(2043, 'a'), true},   // 2048 bytes
      {"/app/" + std::string(2044, 'a'), false},  // 2049 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_app_path(c.path).has_value(), c.valid) << c.path.substr(0, 20);
    EXPECT_EQ(notification_tap_path("tap", c.path).has_value(), c.valid) << c.path.substr(0, 20);
  }
  EXPECT_EQ(notification_tap_path("tap", "/app/x"), "/app/x");
  EXPECT_EQ(notification_tap_path("default", "/app/x"), std::nullopt);
  EXPECT_EQ(notification_tap_path("tap", Json(nullptr)), std::nullopt);
  EXPECT_EQ(notification_tap_path("tap", Json::array({"/app"})), std::nullopt);
}

TEST(NotificationPaths, TheChatOnScreenIsMatchedByItsChatPart) {
  struct Case {
    std::optional<std::string> chat_id, focused;
    bool on_screen;
  } cases[] = {
      {"c1", "c1", true},          {"c1", "c1|helper", true},         {"c1", "c1|a|b", true},
      {"c1", "c10", false},        {"c1|helper", "c1|helper", false},  // the id is compared with the part before "|"
      {"c1", std::nullopt, false}, {std::nullopt, "c1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_chat_on_screen(c.chat_id, c.focused), c.on_screen)
        << c.chat_id.value_or("-") << " / " << c.focused.value_or("-");
}

}  // namespace
}  // namespace quvo
