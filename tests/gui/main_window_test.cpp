// A real web view under Xvfb: the main window shows the embedded page, whose module runs under the
// program's policy, and the window never leaves the embedded origin.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/app/single_instance.h"
#include "platform/desktop/deep_link.h"
#include "program/startup.h"
#include "support/gui_fixture.h"

using namespace quvo;
using namespace quvo::test;

namespace {

platform::WebWindow& main_window() {
  platform::App& app = gui_app();
  if (platform::WebWindow* w = app.window("main")) return *w;
  platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  options.title = "Quvo AI";
  const auto w = app.create_window(options);
  EXPECT_TRUE(w) << (w ? "" : w.error());
  return **w;
}

}  // namespace

TEST(MainWindow, LoadsTheEmbeddedPageAndRunsItsModuleUnderThePolicy) {
  platform::WebWindow& w = main_window();
  ASSERT_TRUE(wait_loaded(w));
  EXPECT_STREQ(webkit_web_view_get_uri(w.web_view()), "app://localhost/");
  ASSERT_TRUE(run_until([&] { return eval_js(w, "document.documentElement.dataset.booted ?? null") == "\"1\""; }));
  // The policy forbids evaluating text as script.
  EXPECT_EQ(eval_js(w, "(() => { try { eval('1'); return 'allowed'; } catch (e) { return 'blocked'; } })()"),
            "\"blocked\"");
}

TEST(MainWindow, StaysOnTheEmbeddedOriginAndOpensNoWindows) {
  platform::WebWindow& w = main_window();
  ASSERT_TRUE(wait_loaded(w));
  EXPECT_EQ(eval_js(w, "window.open('app://localhost/other') === null"), "true");
  eval_js(w, "location.href = 'https://example.com/'; true");
  pump(std::chrono::milliseconds(500));
  EXPECT_TRUE(std::string(webkit_web_view_get_uri(w.web_view())).starts_with("app://localhost/"));
  EXPECT_EQ(gui_app().windows().size(), 1u);
  // Script dialogs are suppressed instead of blocking the page; permission requests are denied.
  EXPECT_EQ(eval_js(w, "alert('x'); confirm('y')"), "false");
  eval_js(w, "Notification.requestPermission().then(p => { document.body.dataset.permission = p; }); true");
  EXPECT_TRUE(run_until([&] { return eval_js(w, "document.body.dataset.permission ?? null") == "\"denied\""; }));
  // Client routes are served the entry page.
  w.load("app/devices");
  ASSERT_TRUE(wait_loaded(w));
  ASSERT_TRUE(run_until([&] { return eval_js(w, "document.documentElement.dataset.booted ?? null") == "\"1\""; }));
}

TEST(SecondLaunch, HandsALoneDeepLinkToTheRunningInstanceAndExits) {
  // This process takes the instance socket; the real program, launched with a link, must hand it over.
  platform::configure_deep_links({"morlu", "quvo"}, {});
  ASSERT_TRUE(platform::SingleInstance::acquire("dev.morlu.desktop", {"test"}));
  std::vector<std::vector<std::string>> received;
  std::vector<std::string> links;
  platform::listen_deep_links(
      [&](const std::vector<std::string>& l) { links.insert(links.end(), l.begin(), l.end()); });
  platform::SingleInstance::listen([&](const platform::InstanceMessage& m) {
    received.push_back(m.args);
    platform::deliver_deep_link_args(m.args);
  });
  gui_app();
  const std::string program = std::string(std::getenv("QUVO_TEST_BIN_DIR")) + "/quvo-ai";
  auto launch = [&](std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    int status = -1;
    EXPECT_TRUE(run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)));
    return status;
  };
  int status = launch({"morlu://chat/42"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].back(), "morlu://chat/42");
  EXPECT_EQ(links, (std::vector<std::string>{"morlu://chat/42"}));
  EXPECT_EQ(platform::current_deep_links(), links);
  // Two arguments are no deep link; the arguments still arrive.
  status = launch({"morlu://a", "morlu://b"});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(received.size(), 2u);
  EXPECT_EQ(links.size(), 1u);
}

TEST(RunEvents, ClosingTheLastWindowNeverEndsTheProgram) {
  platform::App& app = gui_app();
  std::vector<std::pair<platform::RunEventKind, std::optional<int>>> seen;
  app.on_run_event([&](platform::App& a, platform::RunEvent& e) {
    seen.emplace_back(e.kind, e.code);
    on_run_event(a, e);
  });
  for (platform::WebWindow* w : app.windows()) w->destroy();
  ASSERT_TRUE(run_until([&] { return app.windows().empty() && !seen.empty(); }));
  pump(std::chrono::milliseconds(200));
  // The request came without a code, so it was refused and this process goes on.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, platform::RunEventKind::ExitRequested);
  EXPECT_FALSE(seen[0].second);

  platform::RunEvent with_code{platform::RunEventKind::ExitRequested, 0};
  on_run_event(app, with_code);
  EXPECT_FALSE(with_code.prevent_exit);
  app.on_run_event(nullptr);
}
