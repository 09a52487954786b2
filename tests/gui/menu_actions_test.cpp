// What the menu items do: every navigation item's link reaching the main page, ids without an action
// changing nothing, and the tray's emergency stop and resume, each on a thread of its own against a
// scripted node, with the notification each failure raises, and a log folder that does not open.
#include <gtest/gtest.h>

#include "core/state.h"
#include "shell/app_menu.h"
#include "support/notification_server.h"
#include "support/scripted_node.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::run_until;

TEST(MenuActions, NavigationItemsSendTheirPageLinks) {
  platform::App& app = test::shell_app();
  platform::WebWindow& main = test::main_window();
  test::record(main, {"deep-link"});
  EXPECT_EQ(test::call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  struct Case {
    const char* id;
    const char* page;  // nullptr: the id has no action
  } cases[] = {
      {"computer", "devices"},
      {"go-devices", "devices"},
      {"go-chat", "chat"},
      {"newchat", "chat"},
      {"go-connections", "connections"},
      {"go-payments", "payments"},
      {"go-settings", "settings"},
      {"settings", "settings"},
      {"go-calendar", "calendar"},
      {"go-automations", "automations"},
      {"next-event", "calendar"},  // without a next event
      {"status", nullptr},
      {"viewing", nullptr},
      {"about", nullptr},
      {"Go-Chat", nullptr},
  };
  Json expected = Json::array();
  for (const auto& c : cases) {
    handle_menu_event(app, c.id);
    if (c.page) expected.push_back(std::string("morlu://") + c.page);
  }
  ASSERT_TRUE(run_until([&] { return test::recorded(main).size() >= expected.size(); }));
  // The last link arrived; a stray one from an id without an action would have come before it.
  EXPECT_EQ(test::recorded_named(main, "deep-link"), expected);
}

TEST(MenuActions, EmergencyStopAndResumeWorkers) {
  test::NotificationServer notifications;
  ASSERT_TRUE(notifications.ready());
  platform::App& app = test::shell_app();
  platform::WebWindow& main = test::main_window();
  EXPECT_EQ(test::call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  test::TempDir dir;
  test::ScriptedNode node(dir / "node.sock");
  const auto state = app.try_state<AppState>();
  state->node_home = {dir.path(), {}};

  // A stop that reaches the node: nothing more to say.
  node.answer("stop", test::ok_line("{}"));
  handle_menu_event(app, "stop");
  ASSERT_TRUE(run_until([&] { return !node.take_requests().empty(); }));

  // One that does not: the notification keeps the two sentences apart.
  node.answer("stop", test::error_line("busy", "The helper refused to stop"));
  handle_menu_event(app, "stop");
  ASSERT_TRUE(run_until([&] { return notifications.shown().size() == 1; }));
  EXPECT_EQ(notifications.shown()[0].title, "The emergency stop did not reach the helper");
  EXPECT_EQ(notifications.shown()[0].body, "The helper refused to stop. Computer control may still be on.");

  // A failed resume: the notification, and the Devices page.
  if (test::call(main, "return window.__events === undefined;") == Json(true)) test::record(main, {"deep-link"});
  ASSERT_EQ(test::call(main, "window.__events.length = 0; return 1;"), 1);
  node.answer("resume", test::error_line("stopped_by_user", "Turn control back on from this computer."));
  handle_menu_event(app, "resume");
  ASSERT_TRUE(run_until([&] { return notifications.shown().size() == 2; }));
  EXPECT_EQ(notifications.shown()[1].title, "Computer control is still off");
  EXPECT_EQ(notifications.shown()[1].body, "Turn control back on from this computer.");
  ASSERT_TRUE(run_until([&] { return !test::recorded(main).empty(); }));
  EXPECT_EQ(test::recorded_named(main, "deep-link"), Json::array({"morlu://devices"}));
  Json ops = Json::array();
  for (const Json& request : node.take_requests()) ops.push_back(request["op"]);
  EXPECT_EQ(ops, Json::array({"stop", "resume"}));
}

// The log folder that does not open says so, with where the logs are.
TEST(MenuActions, ALogFolderThatDoesNotOpenIsSaid) {
  test::NotificationServer notifications;
  ASSERT_TRUE(notifications.ready());
  platform::App& app = test::shell_app();
  test::TempDir dir;
  const auto state = app.try_state<AppState>();
  const std::filesystem::path before = state->log_dir;
  state->log_dir = dir / "logs-gone";
  handle_menu_event(app, "logs");
  ASSERT_TRUE(run_until([&] { return notifications.shown().size() == 1; }));
  EXPECT_EQ(notifications.shown()[0].title, "The log folder did not open");
  EXPECT_TRUE(notifications.shown()[0].body.starts_with("The logs are in " + (dir / "logs-gone").string() + ". "))
      << notifications.shown()[0].body;
  state->log_dir = before;
}

}  // namespace
}  // namespace quvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quvo::test::WindowManager);
  return RUN_ALL_TESTS();
}
