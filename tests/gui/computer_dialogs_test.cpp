// The real full-access confirmation, shown for a command body that runs on the blocking pool and
// answered from a main-loop timer as a user would: the pool thread waits without holding the loop,
// and gets the button that was pressed; Cancel is the default, so a stray Enter turns nothing on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>

#include "core/command_bodies.h"
#include "core/state.h"
#include "platform/base/runtime.h"
#include "platform/desktop/dialogs.h"
#include "support/gui_fixture.h"
#include "support/temp_dir.h"

using namespace quvo;
using namespace quvo::test;

TEST(ComputerDialogs, FullAccessConfirmationAnsweredFromATimer) {
  gui_app();
  TempDir dir;
  dir.write("home/config.json", "{}");
  auto state = std::make_shared<AppState>();
  state->node_home = {dir / "home", {}};
  state->supervisor = SupervisorHandle::unattended(SupState::Running);

  // kEnter: a stray Enter, which activates the dialog's default button.
  constexpr int kEnter = 1;
  for (const int response : {int(GTK_RESPONSE_REJECT), int(GTK_RESPONSE_ACCEPT), kEnter}) {
    dir.write("home/config.json", "{}");
    struct Seen {
      std::string title, accept, reject;
      int timer_ticks = 0;
      bool reject_focused = false;
      int ticks_while_shown = 0;
    } seen;
    platform::set_dialog_shown_hook([&](GtkWidget* dialog) {
      seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
      seen.accept =
          gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
      seen.reject =
          gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT)));
      // Answered once the main loop has turned ten times with the dialog open, however busy the machine.
      struct Press {
        GtkWidget* dialog;
        int response;
        Seen* seen;
        int ticks_at_show;
      };
      g_timeout_add(
          30,
          +[](gpointer data) -> gboolean {
            auto* press = static_cast<Press*>(data);
            if (press->seen->timer_ticks - press->ticks_at_show < 10) return G_SOURCE_CONTINUE;
            std::unique_ptr<Press> done(press);
            press->seen->ticks_while_shown = press->seen->timer_ticks - press->ticks_at_show;
            GtkWidget* reject = gtk_dialog_get_widget_for_response(GTK_DIALOG(press->dialog), GTK_RESPONSE_REJECT);
            press->seen->reject_focused = gtk_window_get_focus(GTK_WINDOW(press->dialog)) == reject;
            if (press->response == kEnter) gtk_window_activate_default(GTK_WINDOW(press->dialog));
            else gtk_dialog_response(GTK_DIALOG(press->dialog), press->response);
            return G_SOURCE_REMOVE;
          },
          new Press{dialog, response, &seen, seen.timer_ticks});
    });
    // Counts main-loop turns while the pool thread waits.
    guint ticker = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
          ++static_cast<Seen*>(data)->timer_ticks;
          return G_SOURCE_CONTINUE;
        },
        &seen);

    std::atomic<bool> done{false};
    std::string answer;
    platform::spawn_blocking<Outcome>(
        [state]() -> Outcome {
          Invocation inv;
          inv.state = state;
          inv.args = {{"on", ArgKind::Flag, true}};
          return cmd::computer_full_access_set(inv);
        },
        [&](platform::JobOutcome<Outcome> outcome) {
          answer = !outcome   ? outcome.error().text()
                   : *outcome ? outcome->value().json.dump()
                              : "error: " + outcome->error();
          done = true;
        });
    ASSERT_TRUE(run_until([&] { return done.load(); }, 60s)) << "the pool thread never got its answer";
    g_source_remove(ticker);
    platform::set_dialog_shown_hook({});

    EXPECT_EQ(seen.title, "Give Quvo full access to this computer?");
    EXPECT_EQ(seen.accept, "Turn on");
    EXPECT_EQ(seen.reject, "Cancel");
    EXPECT_GE(seen.ticks_while_shown, 10) << "the main loop kept running while the dialog was open";
    EXPECT_TRUE(seen.reject_focused) << "Cancel has the focus";
    if (response == GTK_RESPONSE_ACCEPT) {
      EXPECT_EQ(answer, "null");
      EXPECT_EQ(file_text(dir / "home" / "config.json"),
                "{\n  \"policy\": {\n    \"terminal_confinement\": \"off\"\n  }\n}");
      EXPECT_EQ(state->supervisor.take_queued_for_tests(), std::vector{SupervisorCommand::Restart});
    } else {
      EXPECT_EQ(answer, "error: cancelled");
      EXPECT_EQ(file_text(dir / "home" / "config.json"), "{}");
    }
  }
}
