// The window-state facility: a window's geometry and flags come back when a window with its label is
// created again; excluded labels are neither stored nor restored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/app/window_state.h"
#include "support/gui_fixture.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

platform::WebWindow* open(platform::App& app, const std::string& label) {
  platform::WindowOptions o;
  o.label = label;
  o.url = "index.html";
  o.width = 500;
  o.height = 400;
  o.x = 10;
  o.y = 10;
  platform::WebWindow* w = app.create_window(o).value_or(nullptr);
  EXPECT_TRUE(w && test::wait_loaded(*w));
  return w;
}

TEST(WindowState, RestoresByLabelAndSkipsExcludedWindows) {
  platform::App& app = test::gui_app();
  // The store sits under XDG_CONFIG_HOME, and "quickask" is the only excluded label, so of the two
  // windows opened below only "kept" should reach the file.
  const auto store = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "app" / ".window-state.json";
  platform::install_window_state(app, {store, {"quickask"}});

  // Both windows start at 500x400 through open, so a later 640x480 can only come from the stored
  // state.
  for (const char* label : {"kept", "quickask"}) {
    platform::WebWindow* w = open(app, label);
    w->set_frame(120, 90, 640, 480);
    // The new frame is applied through the window manager and takes effect later, so the loop
    // waits until the reported size matches before moving on.
    EXPECT_TRUE(test::run_until([&] {
      int x, y, width, height;
      w->frame(x, y, width, height);
      return width == 640 && height == 480;
    }));
  }
  // Lets pending window events run before the state is written.
  test::pump(200ms);
  platform::save_window_state(app);
  const Json saved = Json::parse(std::ifstream(store), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_TRUE(saved.contains("kept"));
  EXPECT_FALSE(saved.contains("quickask"));
  EXPECT_EQ(saved["kept"]["width"], 640);
  EXPECT_EQ(saved["kept"]["height"], 480);

  // Waiting until each label no longer resolves makes sure the reopened windows are new ones,
  // whose size can only come from the restore.
  for (const char* label : {"kept", "quickask"}) {
    app.window(label)->destroy();
    EXPECT_TRUE(test::run_until([&] { return app.window(label) == nullptr; }));
  }
  int x, y, width, height;
  open(app, "kept")->frame(x, y, width, height);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  open(app, "quickask")->frame(x, y, width, height);
  EXPECT_EQ(width, 500) << "an excluded window keeps the size it was created with";
  EXPECT_EQ(height, 400);
}

}  // namespace
}  // namespace quvo
