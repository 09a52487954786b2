// The shell's windows under a real X server and window manager: chat windows and their reuse, one
// shared web process and its reload after a crash, events held for the main page, Quick Ask and the
// close rules.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chatwin.h"
#include "quickask.h"
#include "state.h"
#include "support/gui_fixture.h"
#include "window_list.h"
#include "windows.h"

// From gdk/gdkx.h, whose X11 macros clash with the test framework.
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::eval_js;
using test::pump;
using test::run_until;
using test::wait_loaded;

// The test process's application, with the shell's window-event hook.
platform::App& gui_app() {
  static platform::App& app = [] () -> platform::App& {
    platform::App& a = test::gui_app();
    a.on_window_event(on_window_event);
    return a;
  }();
  return app;
}

// Records the events the host delivers to a page, in the page bridge's place.
void install_recorder(platform::WebWindow& w) {
  ASSERT_TRUE(eval_js(w, "window.__quvoBridge = {events: [], deliver(n, p) { this.events.push([n, p]); }}; 1"));
}

Json recorded(platform::WebWindow& w) {
  auto text = eval_js(w, "window.__quvoBridge ? window.__quvoBridge.events : null");
  return text ? Json::parse(*text, nullptr, false) : Json();
}

Json recorded_named(platform::WebWindow& w, const std::string& name) {
  Json out = Json::array();
  for (const auto& e : recorded(w))
    if (e[0] == name) out.push_back(e[1]);
  return out;
}

bool booted(platform::WebWindow& w) {
  auto v = eval_js(w, "document.documentElement.dataset.booted || ''", 2s);
  return v && *v == "\"1\"";
}

platform::WebWindow& main_window() {
  platform::App& app = gui_app();
  show_main_window(app);
  platform::WebWindow* main = app.window("main");
  EXPECT_NE(main, nullptr);
  EXPECT_TRUE(wait_loaded(*main));
  return *main;
}

// The WebKit web processes started on behalf of this test process.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command.rfind("WebKitWebProces", 0) != 0) continue;
    pid_t pid = std::stoi(name);
    for (pid_t p = pid; p > 1;) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) break;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == self) {
        out.push_back(pid);
        break;
      }
      p = parent;
    }
  }
  return out;
}

// A window manager on the test's display, so that focus, stacking and minimizing behave as on a desktop.
class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    gui_app();
    char* argv[] = {const_cast<char*>("openbox"), nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &pid_, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(run_until(
        [] { return std::string(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default())) != "unknown"; },
        10s));
  }
  void TearDown() override {
    if (pid_ > 0) kill(pid_, SIGTERM);
  }

 private:
  GPid pid_ = 0;
};

const bool kChild = std::getenv("QUVO_WINDOWS_RESTART_CHILD") != nullptr;

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kChild) GTEST_SKIP() << "runs in the parent process only";
  }
};

TEST_F(Windows, HeldEventsReachTheMainPageOnceInOrderAfterReady) {
  platform::App& app = gui_app();
  auto state = std::make_shared<AppState>();
  app.manage(state);
  emit_to_main(app, "deep-link", "morlu://a");
  emit_to_main(app, "notice-open", "/app/b");
  emit_to_main(app, "deep-link", "morlu://c");
  platform::WebWindow& main = main_window();
  install_recorder(main);
  pump(300ms);
  EXPECT_EQ(recorded(main), Json::array()) << "held until the page is ready";

  // Another thread raises an event while the main page reports ready; it comes after the held ones.
  std::thread racer([&] { emit_to_main(app, "update-available", "9.9.9"); });
  release_held_events(app);
  racer.join();
  release_held_events(app);  // a second ready (page reload) finds nothing left
  emit_to_main(app, "quick-ask", Json{{"text", "d"}});
  ASSERT_TRUE(run_until([&] { return recorded(main).size() == 5; }));
  pump(200ms);
  const Json events = recorded(main);
  ASSERT_EQ(events.size(), 5u) << events.dump();
  EXPECT_EQ(events[0], Json::parse(R"(["deep-link","morlu://a"])"));
  EXPECT_EQ(events[1], Json::parse(R"(["notice-open","/app/b"])"));
  EXPECT_EQ(events[2], Json::parse(R"(["deep-link","morlu://c"])"));
  EXPECT_EQ(events[3], Json::parse(R"(["update-available","9.9.9"])"));
  EXPECT_EQ(events[4], Json::parse(R"(["quick-ask",{"text":"d"}])"));
}

TEST_F(Windows, ChatWindowsAreReusedCascadedAndShareOneWebProcess) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  install_recorder(main);
  const std::uint32_t before = lock_window_registry()->last_number;
  const std::string first = "win-" + std::to_string(before + 1);

  auto opened = open_chat_window(app, main, "chat-a", "h1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, first);
  platform::WebWindow* chat = app.window(first);
  ASSERT_NE(chat, nullptr);
  ASSERT_TRUE(wait_loaded(*chat));
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(chat->web_view())).ends_with("?win=" + first + "&sb=0&chat=chat-a&helper=h1"));
  EXPECT_TRUE(run_until([&] { return booted(*chat); }));

  const std::size_t windows = app.windows().size();
  auto again = open_chat_window(app, main, "chat-a", "h1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);
  EXPECT_EQ(app.windows().size(), windows) << "the window that shows the chat is reused";
  EXPECT_TRUE(run_until([&] { return chat->has_focus(); }, 5s));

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

  EXPECT_EQ(window_set_chat(app, *wb, "one", std::nullopt, "Stolen"), *a);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), "Quvo AI");
  EXPECT_EQ(window_set_chat(app, *wb, "two", std::nullopt, std::string(300, 't')), std::nullopt);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), std::string(120, 't'));
  EXPECT_EQ(window_set_chat(app, *wb, "two", std::nullopt, "   "), std::nullopt);
  EXPECT_EQ(std::string(gtk_window_get_title(wb->gtk_window())), "Quvo AI");

  // A window that shows a chat and opens it in a new window gives it up.
  auto moved = open_chat_window(app, *wb, "two", std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *b);
  EXPECT_EQ(lock_window_registry()->find(*b)->chat, std::nullopt);
  for (const auto& label : {*a, *b, *moved}) app.window(label)->close();
  EXPECT_TRUE(run_until([&] { return chat_windows() == Json::array(); }));
}

TEST_F(Windows, ClosingMainMinimizesWithoutTrayAndHidesWithOne) {
  platform::App& app = gui_app();
  platform::WebWindow& main = main_window();
  main.close();
  EXPECT_TRUE(run_until([&] { return main.is_minimized(); }, 5s));
  EXPECT_EQ(app.window("main"), &main);
  show_main_window(app);
  EXPECT_TRUE(run_until([&] { return !main.is_minimized() && main.is_visible(); }, 5s));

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
  toggle_quick_ask(app);
  platform::WebWindow* quick = app.window("quickask");
  ASSERT_NE(quick, nullptr);
  ASSERT_TRUE(wait_loaded(*quick));
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(quick->web_view())).ends_with("#quickask"));
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }, 5s));
  EXPECT_TRUE(run_until([&] {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(quick->gtk_window()));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ABOVE);
  }, 5s)) << "always on top";
  EXPECT_FALSE(gtk_window_get_decorated(quick->gtk_window()));
  int x, y, w, h;
  quick->frame(x, y, w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 64);

  quickask_hide(app);
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }, 5s));

  install_recorder(*quick);
  toggle_quick_ask(app);
  EXPECT_TRUE(quick->is_visible());
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }, 5s));
  EXPECT_TRUE(run_until([&] { return recorded_named(*quick, "quickask-shown") == Json::array({nullptr}); }));
  toggle_quick_ask(app);
  EXPECT_FALSE(quick->is_visible());

  // Losing the focus puts it away.
  toggle_quick_ask(app);
  EXPECT_TRUE(run_until([&] { return quick->has_focus(); }, 5s));
  focus_window(main);
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }, 5s));

  // A submitted question hides it and reaches the main page.
  install_recorder(main);
  toggle_quick_ask(app);
  std::thread([&] { submit_quick_ask(app, "what now?"); }).join();
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }, 5s));
  EXPECT_TRUE(run_until([&] { return recorded_named(main, "quick-ask") == Json::array({{{"text", "what now?"}}}); }));
}

}  // namespace
}  // namespace quvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!quvo::kChild) ::testing::AddGlobalTestEnvironment(new quvo::WindowManager);
  return RUN_ALL_TESTS();
}
