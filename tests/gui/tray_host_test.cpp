// The tray and a StatusNotifier host that comes after start-up, as a panel that starts after the
// programs it shows: the icon is created and registered when the host arrives, and later refreshes
// replace its parts cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "core/state.h"
#include "platform/base/process.h"
#include "platform/desktop/tray.h"
#include "shell/tray.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

TEST(TrayHost, IconComesWithALateHost) {
  platform::App& app = test::shell_app();
  const auto state = app.try_state<AppState>();
  ASSERT_FALSE(platform::status_notifier_host_present()) << "this test's session bus starts without a panel";
  state->tray_present = create_tray(app);
  EXPECT_FALSE(state->tray_present);
  EXPECT_EQ(platform::find_tray_icon("quvo-tray"), nullptr);

  // The watcher prints each item that registers with it.
  test::TempDir dir;
  const int out = ::open((dir / "items").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  platform::Command watcher{"/usr/bin/python3", {std::string(QUVO_FIXTURES_DIR) + "/status_notifier.py"}};
  watcher.out = platform::Stdio::from(out);
  auto panel = platform::Child::spawn(watcher);
  ::close(out);
  ASSERT_TRUE(panel);

  EXPECT_TRUE(test::run_until([&] { return state->tray_present.load(); }, 30s)) << "no icon after the host came";
  EXPECT_NE(platform::find_tray_icon("quvo-tray"), nullptr);
  EXPECT_TRUE(test::run_until([&] { return !test::file_text(dir / "items").empty(); }, 30s))
      << "the icon did not register with the watcher";

  // Refreshes replace the icon, the tooltip and the menu without a GTK warning.
  static std::atomic<int> warnings{0};
  g_log_set_default_handler(
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) ++warnings;
        g_log_default_handler(domain, level, message, nullptr);
      },
      nullptr);
  Snapshot snapshot;
  for (const Tray tray : {Tray::Connected, Tray::Paused, Tray::NeedsApproval}) {
    snapshot.tray = tray;
    snapshot.reachable = tray != Tray::Paused;
    refresh_tray(app, snapshot);
    test::pump(100ms);
  }
  EXPECT_EQ(warnings.load(), 0);

  panel->terminate(2s);
  (void)panel->wait();
}

}  // namespace
}  // namespace quvo
