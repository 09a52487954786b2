#pragma once
// Helpers of the GUI tests of the desktop shell: the test process's application with the command
// channel, the shell's window-event hook and an AppState; page calls through the bridge; recording the
// events that reach a page; and a window manager on the test's display.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "shell/windows.h"
#include "support/gui_fixture.h"

// From gdk/gdkx.h, whose X11 macros clash with the test framework.
extern "C" const char* gdk_x11_screen_get_window_manager_name(GdkScreen* screen);

namespace quvo::test {

// The test process's application, with the command channel, the shell's window-event hook and AppState.
inline platform::App& shell_app() {
  static platform::App& app = []() -> platform::App& {
    platform::App& a = gui_app();
    install_command_channel(a, generate_context(platform::WebClientAssets(generated::web_client_assets())).value());
    a.on_window_event(on_window_event);
    auto state = std::make_shared<AppState>();
    state->data_dir = a.config().data_dir;  // as setup_app sets it
    a.manage(state);
    return a;
  }();
  return app;
}

// Runs an async function body in the page; answers its value as JSON, or null when it failed.
inline Json call(platform::WebWindow& w, const std::string& body) {
  const auto text = run_in_page_text(w.web_view(), "return JSON.stringify(await (async () => { " + body + " })());");
  return text ? Json::parse(*text, nullptr, false) : Json();
}

// Calls a command through the page bridge: {"ok": result} or {"err": text}.
inline Json invoke(platform::WebWindow& w, const std::string& command, const Json& args) {
  return call(w, "try { return {ok: await window.__quvoBridge.invoke(" + Json(command).dump() + ", " + args.dump() +
                     ")}; } catch (e) { return {err: String(e)}; }");
}

// Records, through the page bridge, the events with these names that reach the page from now on.
inline void record(platform::WebWindow& w, std::initializer_list<const char*> names) {
  Json list = Json::array();
  for (const char* n : names) list.push_back(n);
  ASSERT_EQ(call(w, "window.__events = window.__events || []; for (const n of " + list.dump() +
                        ") await window.__quvoBridge.listen(n, p => window.__events.push([n, p])); return 1;"),
            1);
}

inline Json recorded(platform::WebWindow& w) { return call(w, "return window.__events || [];"); }

inline Json recorded_named(platform::WebWindow& w, const std::string& name) {
  Json out = Json::array();
  for (const auto& e : recorded(w))
    if (e[0] == name) out.push_back(e[1]);
  return out;
}

inline bool booted(platform::WebWindow& w) {
  auto v = eval_js(w, "document.documentElement.dataset.booted || ''", 2s);
  return v && *v == "\"1\"";
}

// Shows the main window (building it when needed) and waits for its page.
inline platform::WebWindow& main_window() {
  platform::App& app = shell_app();
  show_main_window(app);
  platform::WebWindow* main = app.window("main");
  EXPECT_NE(main, nullptr);
  EXPECT_TRUE(wait_loaded(*main));
  return *main;
}

// A window manager on the test's display, so that focus, stacking and minimizing behave as on a desktop.
class WindowManager : public ::testing::Environment {
 public:
  void SetUp() override {
    shell_app();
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

}  // namespace quvo::test
