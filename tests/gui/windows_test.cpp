// The shell's windows under a real X server and window manager: chat windows and their reuse, one
// shared web process and its reload after a crash, events held for the main page, Quick Ask, the
// close rules, and reopening the saved chat windows in a fresh process.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "platform/base/log.h"
#include "shell/chat_windows.h"
#include "shell/quickask.h"
#include "shell/window_list.h"
#include "shell/windows.h"
#include "support/proc.h"
#include "support/shell_fixture.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::booted;
using test::call;
using test::eval_js;
using test::main_window;
using test::pump;
using test::record;
using test::recorded;
using test::recorded_named;
using test::run_until;
using test::wait_loaded;
using test::WindowManager;

platform::App& gui_app() { return test::shell_app(); }

// The WebKit web processes started on behalf of this test process.
std::vector<pid_t> web_processes() {
  // Collects the WebKit web processes that descend from this process, at any depth, not just
  // direct children.
  std::vector<pid_t> out;
  const pid_t self = getpid();
  for (const pid_t pid : test::process_ids()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    // The kernel keeps at most 15 characters of a command name in comm, so the match is on the
    // cut-off prefix.
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    // Walks up the parent chain and stops at pid 1 or when parent_pid returns no value; a hit on
    // our own pid counts the process once and ends the walk.
    for (auto parent = test::parent_pid(pid); parent && *parent > 1; parent = test::parent_pid(*parent)) {
      if (*parent == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The same binary runs twice. The parent runs the Windows tests, and the last of them starts a
// child with this variable set that runs only Restart; each half skips itself in the other
// process.
const bool kChild = std::getenv("QUVO_WINDOWS_RESTART_CHILD") != nullptr;

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kChild) GTEST_SKIP() << "runs in the parent process only";
  }
};

TEST_F(Windows, HeldEventsReachTheMainPageOnceInOrderAfterReady) {
  platform::App& app = gui_app();
  // These are raised before the main page has called window_ready, so the host has to hold them.
  emit_to_main(app, "deep-link", "morlu://a");
  emit_to_main(app, "notice-open", "/app/b");
  emit_to_main(app, "deep-link", "morlu://c");
  platform::WebWindow& main = main_window();
  // Records the listed events as the page receives them. The empty result after 300 ms shows
  // nothing was delivered early.
  record(main, {"deep-link", "notice-open", "update-available", "quick-ask"});
  pump(300ms);
  EXPECT_EQ(recorded(main), Json::array()) << "held until the page is ready";

  // Another thread raises an event while the main page reports ready; it comes after the held ones.
  std::atomic<bool> go{false};
  // The racer only starts emitting once go is set, so its event races with the window_ready call
  // below. The expected list puts it after the three held events.
  std::thread racer([&] {
    while (!go) std::this_thread::yield();
    emit_to_main(app, "update-available", "9.9.9");
  });
  go = true;
  EXPECT_EQ(call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  racer.join();
  // A second window_ready must not deliver the held events again; the expected list holds each
  // event exactly once.
  EXPECT_EQ(call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  emit_to_main(app, "quick-ask", Json{{"text", "d"}});
  // Once five events are in, the extra 200 ms pump would let any duplicate or late event show up
  // before the exact comparison.
  ASSERT_TRUE(run_until([&] { return recorded(main).size() >= 5; }));
  pump(200ms);
  EXPECT_EQ(recorded(main),
            Json::parse(R"([["deep-link","morlu://a"],["notice-open","/app/b"],["deep-link","morlu://c"],)"
                        R"(["update-available","9.9.9"],["quick-ask",{"text":"d"}]])"));
}

// The framework names no product: its log target and the inspector switch are what the host handed over.
TEST_F(Windows, FrameworkTakesItsLogTargetAndInspectorSwitchFromTheHost) {
  platform::WebWindow& main = main_window();
  EXPECT_EQ(platform::platform_log_target(), "quvo_desktop_lib");
  EXPECT_EQ(platform::platform_log_target("windows"), "quvo_desktop_lib::windows");
  // Developer extras are on exactly when QUVO_DEVTOOLS is set in the environment.
  const bool devtools = std::getenv("QUVO_DEVTOOLS") != nullptr;
  EXPECT_EQ(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(main.web_view())) != FALSE,
            devtools);
}

TEST_F(Windows, ChatWindowsAreReusedCascadedAndShareOneWebProcess) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  record(main, {"chat-windows"});
  // Chat window labels are "win-" followed by a number taken from the registry's last_number, so
  // the next window opened gets before + 1.
  const std::uint32_t before = lock_window_registry()->last_number;
  const std::string first = "win-" + std::to_string(before + 1);

  auto opened = open_chat_window(app, main, "chat-a", "h1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, first);
  platform::WebWindow* chat = app.window(first);
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(wait_loaded(*chat));
  // The page URL carries the window label, the sidebar flag (0 here), the chat id and the helper
  // as query parameters.
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(chat->web_view()))
                  .ends_with("?win=" + first + "&sb=0&chat=chat-a&helper=h1"));
  EXPECT_TRUE(run_until([&] { return booted(*chat); }));

  const std::size_t windows = app.windows().size();
  // Asking again for the same chat and helper returns the existing label and builds no window;
  // that window takes the focus.
  auto again = open_chat_window(app, main, "chat-a", "h1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  EXPECT_EQ(app.windows().size(), windows) << "the window that shows the chat is reused";
  EXPECT_TRUE(run_until([&] { return chat->has_focus(); }));

  // The next chat window is placed against the focused one.
  auto anchor = window_frame(*chat);
  auto second = open_chat_window(app, *chat, "chat-b", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "win-" + std::to_string(before + 2));
  {
    auto registry = lock_window_registry();
    const Win* entry = registry->find(*second);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->frame);
    const auto [mw, mh] = primary_monitor_size(app);
    const auto [x, y] = cascade_position(anchor, entry->frame->w, entry->frame->h, mw, mh);
    EXPECT_EQ(entry->frame->x, x);
    EXPECT_EQ(entry->frame->y, y);
  }
  platform::WebWindow* chat2 = app.window(*second);
  ASSERT_NE(chat2, nullptr);
  ASSERT_TRUE(wait_loaded(*chat2));
  EXPECT_TRUE(run_until([&] { return booted(*chat2); }));
  EXPECT_EQ(web_processes().size(), 1u) << "main and chat windows share one web process";

  // Each entry is the chat id, joined with "|" to the helper when there is one, plus the label,
  // listed in the order the windows were opened. The main page gets the same list as a
  // "chat-windows" event.
  const Json expected = Json::parse(R"([{"chat":"chat-a|h1","label":")" + first + R"("},{"chat":"chat-b","label":")" +
                                    *second + R"("}])");
  EXPECT_EQ(chat_windows(), expected);
  EXPECT_TRUE(run_until([&] {
    auto lists = recorded_named(main, "chat-windows");
    return !lists.empty() && lists.back() == expected;
  }));

  // A crashed web process is replaced and every page reloads.
  auto processes = web_processes();
  ASSERT_EQ(processes.size(), 1u);
  // SIGKILL ends the one shared web process at once. All three pages have to boot again, within 30
  // s.
  kill(processes[0], SIGKILL);
  EXPECT_TRUE(run_until([&] { return booted(main) && booted(*chat) && booted(*chat2); }, 30s));

  // Closing a chat window forgets it and tells the other windows.
  chat2->close();
  EXPECT_TRUE(run_until([&] { return app.window(*second) == nullptr; }));
  EXPECT_EQ(chat_windows(), Json::parse(R"([{"chat":"chat-a|h1","label":")" + first + R"("}])"));
  chat->close();
  EXPECT_TRUE(run_until([&] { return app.window(first) == nullptr; }));
  EXPECT_EQ(chat_windows(), Json::array());
}

TEST_F(Windows, SetChatRefusesAChatShownElsewhereAndSetsTitles) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  auto a = open_chat_window(app, main, "one", std::nullopt);
  auto b = open_chat_window(app, main, std::string(), std::nullopt);  // empty id: a window without a chat
  ASSERT_TRUE(a && b);
  platform::WebWindow* wa = app.window(*a);
  platform::WebWindow* wb = app.window(*b);
  ASSERT_TRUE(wa && wb);

  // Taking a chat that another window shows is refused with that window's label, and the title
  // stays at the default "Quvo AI".
  EXPECT_EQ(window_set_chat(app, *wb, "one", std::nullopt, "Stolen"), *a);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), "Quvo AI");
  // On success the call returns nullopt. A 300-character title is cut to its first 120 characters,
  // and a title of only spaces falls back to "Quvo AI".
  EXPECT_EQ(window_set_chat(app, *wb, "two", std::nullopt, std::string(300, 't')), std::nullopt);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), std::string(120, 't'));
  EXPECT_EQ(window_set_chat(app, *wb, "two", std::nullopt, "   "), std::nullopt);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), "Quvo AI");

  // A window that shows a chat and opens it in a new window gives it up.
  auto moved = open_chat_window(app, *wb, "two", std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *b);
  EXPECT_EQ(lock_window_registry()->find(*b)->chat, std::nullopt);
  // Closes all three windows so later tests start with an empty list.
  for (const auto& label : {*a, *b, *moved}) app.window(label)->close();
  EXPECT_TRUE(run_until([&] { return chat_windows() == Json::array(); }));
}

TEST_F(Windows, ClosingMainMinimizesWithoutTrayAndHidesWithOne) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  // Without a tray, closing main only minimizes it, and the same window object stays registered as
  // "main".
  main.close();
  EXPECT_TRUE(run_until([&] { return main.is_minimized(); }));
  EXPECT_EQ(app.window("main"), &main);
  show_main_window(app);
  EXPECT_TRUE(run_until([&] { return !main.is_minimized() && main.is_visible(); }));

  // With a tray, closing hides main instead. tray_present is reset at the end because every test
  // shares this application.
  app.try_state<AppState>()->tray_present = true;
  main.close();
  EXPECT_FALSE(main.is_visible());
  show_main_window(app);
  EXPECT_TRUE(main.is_visible());
  app.try_state<AppState>()->tray_present = false;
}

TEST_F(Windows, QuickAskShowsTakesFocusAndHides) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  // The first toggle builds the "quickask" window: focused, kept above other windows, undecorated
  // and 640x64.
  toggle_quick_ask(app);
  platform::WebWindow* quick = app.window("quickask");
  ASSERT_NE(quick, nullptr);
  ASSERT_TRUE(wait_loaded(*quick));
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(quick->web_view())).ends_with("#quickask"));
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }));
  EXPECT_TRUE(run_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(quick->gtk_window()));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ABOVE);
  })) << "always on top";
  EXPECT_FALSE(gtk_window_get_decorated(quick->gtk_window()));
  int x, y, w, h;
  quick->frame(x, y, w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 64);

  quickask_hide(app);
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }));

  // Showing it again sends "quickask-shown" to its page exactly once, with a null payload.
  record(*quick, {"quickask-shown"});
  toggle_quick_ask(app);
  EXPECT_TRUE(quick->is_visible());
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }));
  EXPECT_TRUE(run_until([&] { return recorded_named(*quick, "quickask-shown") == Json::array({nullptr}); }));
  // A toggle while it is shown hides it at once.
  toggle_quick_ask(app);
  EXPECT_FALSE(quick->is_visible());

  // Losing the focus puts it away.
  toggle_quick_ask(app);
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }));
  // Moving the focus to main hides Quick Ask without a toggle.
  focus_window(main);
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }));

  // A submitted question hides it and reaches the main page.
  record(main, {"quick-ask"});
  toggle_quick_ask(app);
  // The question is submitted from another thread. It hides the window and reaches the main page
  // as {"text": ...}.
  std::thread([&] { submit_quick_ask(app, "what now?"); }).join();
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }));
  EXPECT_TRUE(run_until([&] { return recorded_named(main, "quick-ask") == Json::array({{{"text", "what now?"}}}); }));
}

TEST_F(Windows, PagesDriveTheirWindowsThroughTheCommands) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  using test::invoke;
  // Commands invoked by a page answer {"ok": value}; for open_chat_window the value is the new
  // window's label.
  const Json opened = invoke(main, "open_chat_window", {{"chatId", "via-page"}, {"helper", nullptr}});
  ASSERT_TRUE(opened.contains("ok") && opened["ok"].is_string()) << opened.dump();
  const std::string label = opened["ok"];
  platform::WebWindow* chat = app.window(label);
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(wait_loaded(*chat));
  // Setting its own chat from the window that shows it answers null and sets the title. The same
  // call from main answers with the label of the window that holds the chat.
  const Json own = invoke(*chat, "window_set_chat", {{"chatId", "via-page"}, {"title", "From the page"}});
  EXPECT_EQ(own, Json::parse(R"({"ok":null})"));
  EXPECT_EQ(std::string(gtk_window_get_title(chat->gtk_window())), "From the page");
  const Json taken = invoke(main, "window_set_chat", {{"chatId", "via-page"}});
  EXPECT_EQ(taken, Json::parse(R"({"ok":")" + label + R"("})"));
  const Json list = invoke(main, "chat_windows", Json::object());
  EXPECT_EQ(list, Json::parse(R"({"ok":[{"chat":"via-page","label":")" + label + R"("}]})"));
  const Json sidebar = invoke(*chat, "window_set_sidebar", {{"open", true}});
  EXPECT_EQ(sidebar, Json::parse(R"({"ok":null})"));
  const Json reopen = invoke(main, "windows_reopen", {{"on", nullptr}});
  EXPECT_EQ(reopen, Json::parse(R"({"ok":true})"));

  toggle_quick_ask(app);
  platform::WebWindow* quick = app.window("quickask");
  ASSERT_TRUE(quick && wait_loaded(*quick));
  const Json hidden = invoke(*quick, "quickask_hide", Json::object());
  EXPECT_EQ(hidden, Json::parse(R"({"ok":null})"));
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }));
  chat->close();
  EXPECT_TRUE(run_until([&] { return chat_windows() == Json::array(); }));
}

// A page opens chat windows without any gesture of the user: it gets a clear refusal once the cap is
// reached, a chat already shown is still brought forward, and a closed window makes room again.
TEST_F(Windows, APageOpensChatWindowsOnlyUpToTheCap) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  // The count of chat windows already open. Trying cap + 2 makes sure at least two attempts are
  // refused.
  const std::size_t open = lock_window_registry()->chat_window_count();
  ASSERT_LT(open, kMaxChatWindows);
  const std::size_t tries = kMaxChatWindows + 2;
  // The page awaits each call in turn, so the calls reach the host one after another. Each result
  // becomes {label} or {err} instead of throwing.
  const Json got = test::call(main, "const got = []; for (let i = 0; i < " + std::to_string(tries) +
                                        "; i++) got.push(await window.__quvoBridge.invoke('open_chat_window', "
                                        "{chatId: 'many-' + i}).then(label => ({label}), e => ({err: String(e)})));"
                                        "return got;");
  ASSERT_TRUE(got.is_array() && got.size() == tries) << got.dump();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < tries; ++i) {
    // Attempt i succeeds while open + i is below the cap. For example, with one window open and a
    // cap of 4, attempts 0 to 2 get labels and 3 to 5 are refused.
    if (open + i < kMaxChatWindows) {
      ASSERT_TRUE(got[i].contains("label")) << i << got[i].dump();
      labels.push_back(got[i]["label"]);
    } else {
      EXPECT_EQ(got[i], Json({{"err", kTooManyChatWindowsText}})) << i;
    }
  }
  // Both the registry and the application count exactly the cap, so no window was built for a
  // refused attempt.
  EXPECT_EQ(lock_window_registry()->chat_window_count(), kMaxChatWindows);
  std::size_t chat_windows_built = 0;
  for (platform::WebWindow* w : app.windows()) chat_windows_built += is_chat_window(w->label()) ? 1 : 0;
  EXPECT_EQ(chat_windows_built, kMaxChatWindows);
  // At the cap, a chat that is already shown is still answered with its existing label.
  EXPECT_EQ(test::invoke(main, "open_chat_window", {{"chatId", "many-0"}}), Json({{"ok", labels.front()}}));

  // Closing one window frees a slot, so the next open succeeds.
  app.window(labels.back())->close();
  EXPECT_TRUE(run_until([&] { return lock_window_registry()->chat_window_count() < kMaxChatWindows; }));
  const Json again = test::invoke(main, "open_chat_window", {{"chatId", "after-close"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  labels.push_back(again["ok"]);
  for (const auto& label : labels)
    if (platform::WebWindow* w = app.window(label)) w->close();
  // Closes every window this test opened and waits for the count to fall back to the starting one.
  EXPECT_TRUE(run_until([&] { return lock_window_registry()->chat_window_count() == open; }));
}

// Runs last: it sets the quitting flag for the rest of the process.
TEST_F(Windows, SavedChatWindowsReopenWithTheirFramesAfterARestart) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  auto a = open_chat_window(app, main, "keep-a", std::nullopt);
  auto b = open_chat_window(app, main, "keep-b", "helper");
  ASSERT_TRUE(a && b);
  platform::WebWindow* wb = app.window(*b);
  ASSERT_TRUE(wait_loaded(*wb));
  // Waits until the registry has taken the new frame from the window before saving.
  wb->set_frame(200, 150, 700, 500);
  EXPECT_TRUE(run_until([&] {
    auto f = lock_window_registry()->find(*b)->frame;
    return f && f->w == 700 && f->h == 500 && f->x == 200 && f->y == 150;
  }));
  window_set_sidebar(app, *wb, true);  // saves the newest frames too

  // Quit: the windows close, but the saved list keeps them.
  lock_window_registry()->quitting = true;
  const Json before = chat_windows();
  app.window(*a)->close();
  wb->close();
  EXPECT_TRUE(run_until([&] { return !app.window(*a) && !app.window(*b); }));
  EXPECT_EQ(chat_windows(), before);

  // A fresh process restores them.
  std::string command = "QUVO_WINDOWS_RESTART_CHILD=1 /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=Restart.* --gtest_brief=1";
  // The child is this same executable, read through /proc, filtered to the Restart tests. The
  // expected labels go through the environment, and system returns 0 only when the child's tests
  // pass.
  setenv("QUVO_EXPECT_A", a->c_str(), 1);
  setenv("QUVO_EXPECT_B", b->c_str(), 1);
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Restart, ReopensTheSavedChatWindows) {
  if (!kChild) GTEST_SKIP() << "runs in the restarted process only";
  platform::App& app = gui_app();
  // Reopens the windows saved by the parent process, then shows main.
  load_chat_windows(app);
  show_main_window(app);
  const std::string a = std::getenv("QUVO_EXPECT_A"), b = std::getenv("QUVO_EXPECT_B");
  platform::WebWindow* wa = app.window(a);
  platform::WebWindow* wb = app.window(b);
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE(wait_loaded(*wb));
  // sb=1 because the parent opened the sidebar before quitting.
  EXPECT_TRUE(
      std::string(webkit_web_view_get_uri(wb->web_view())).ends_with("?win=" + b + "&sb=1&chat=keep-b&helper=helper"));
  // The position may differ by up to 2 px either way; the size must match exactly.
  EXPECT_TRUE(run_until([&] {
    int x, y, w, h;
    wb->frame(x, y, w, h);
    return std::abs(x - 200) <= 2 && std::abs(y - 150) <= 2 && w == 700 && h == 500;
  }));
  EXPECT_EQ(chat_windows(), Json::parse(R"([{"chat":"keep-a","label":")" + a +
                                        R"("},{"chat":"keep-b|helper","label":")" + b + R"("}])"));
  // Numbering continues after the restored windows.
  auto next = open_chat_window(app, *app.window("main"), "new", std::nullopt);
  ASSERT_TRUE(next);
  // substr(4) drops "win-" so the number parses. For example, restoring "win-7" makes the next
  // label "win-8".
  EXPECT_EQ(*next, "win-" + std::to_string(std::stoul(b.substr(4)) + 1));
}

}  // namespace
}  // namespace quvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!quvo::kChild) ::testing::AddGlobalTestEnvironment(new quvo::WindowManager);
  return RUN_ALL_TESTS();
}
