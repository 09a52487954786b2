// The global shortcuts against a real X server: xdotool presses Control+Alt+Space, which toggles Quick
// Ask from wherever the focus is, and Control+Alt+Shift+Space, which brings up the main window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <cstdlib>

#include "shell/quickask.h"
#include "shell/shortcuts.h"
#include "support/shell_fixture.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::run_until;

void press(const char* keys) {
  const std::string command = std::string("xdotool key --clearmodifiers ") + keys;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

bool visible(const char* label) {
  platform::WebWindow* w = test::shell_app().window(label);
  return w && w->is_visible() && !w->is_minimized();
}

TEST(GlobalShortcuts, KeyPressesToggleQuickAskAndShowTheMainWindow) {
  platform::App& app = test::shell_app();
  install_global_shortcuts(app, read_hotkeys());
  register_shortcuts(app);
  test::pump(200ms);

  press("ctrl+alt+space");
  ASSERT_TRUE(run_until([] { return visible("quickask"); }, 10s)) << "Quick Ask shown";
  platform::WebWindow* quick_ask = app.window("quickask");
  ASSERT_TRUE(run_until([&] { return quick_ask->has_focus(); }, 10s)) << "Quick Ask has the focus";
  // The key grab of the second press takes the focus from Quick Ask, which hides it; the shortcut
  // must not then show it again.
  int shown_again = 0;
  g_signal_connect(quick_ask->gtk_window(), "map",
                   G_CALLBACK(+[](GtkWidget*, gpointer count) { ++*static_cast<int*>(count); }), &shown_again);
  press("ctrl+alt+space");
  EXPECT_TRUE(run_until([] { return !visible("quickask"); }, 10s)) << "and hidden again";

  EXPECT_FALSE(visible("main"));
  press("ctrl+alt+shift+space");
  EXPECT_TRUE(run_until([] { return visible("main"); }, 10s));
  // The open shortcut came after the second press, so every reaction to that press has run.
  EXPECT_FALSE(visible("quickask")) << "the open shortcut is not the Quick Ask one";
  EXPECT_EQ(shown_again, 0) << "Quick Ask came back after the shortcut that hid it";
  g_signal_handlers_disconnect_matched(quick_ask->gtk_window(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                       &shown_again);
}

}  // namespace
}  // namespace quvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quvo::test::WindowManager);
  return RUN_ALL_TESTS();
}
