// The real web client (dist/) in real windows: the page start order, the offline screen, a deep link
// from a second launch reaching the router, the Quick Ask hand-off, a reload on a deep route, and a
// screenshot of each window kind, light and dark, kept in the build tree as test artefacts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "core/commands.h"
#include "node/home.h"
#include "node/supervisor.h"
#include "platform/app/single_instance.h"
#include "platform/bridge/ipc.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/deep_link.h"
#include "shell/autostart.h"
#include "shell/deep_link_handler.h"
#include "shell/emit.h"
#include "shell/quickask.h"
#include "shell/windows.h"
#include "support/backend.h"
#include "support/shell_fixture.h"
#include "support/sign_in.h"
#include "support/temp_dir.h"
#include "support/web_page.h"
#include "unit/http_server.h"

using namespace quvo;
using namespace quvo::test;
namespace fs = std::filesystem;

namespace {

// The service's backend on loopback: its configuration answers with `status`.
struct Backend {
  std::atomic<int> status{200};
  std::atomic<int> probes{0};
  TestServer server{[this](TestServer& s, int fd) {
    if (s.request().starts_with("GET /v1/config ")) ++probes;
    TestServer::respond(fd, status, "{}", "Content-Type: application/json\r\n");
  }};
};

Backend& backend() {
  static Backend b;
  return b;
}

AppState& state() { return *shell_app().try_state<AppState>(); }

void use_backend(const std::string& api) {
  state().server_config.api_url = api + "/";
  state().server_config.edge_url = api + "/";
  state().server_config.site_url = api + "/";
}

// Calls to the host, in order, with the events the calling page listened to at that moment.
struct Seen {
  std::string command, window;
  bool early = false, late = false;
};
std::vector<Seen> g_seen;
Body g_app_info, g_window_ready, g_session_state;

Seen seen(Invocation& inv) {
  Seen s{std::string(inv.name), inv.window_label};
  if (inv.window) {
    WebKitWebView* view = inv.window->web_view();
    s.early = platform::page_listens(view, "notice-open") && platform::page_listens(view, "deep-link") &&
              platform::page_listens(view, "quick-ask") && platform::page_listens(view, "update-available");
    s.late = platform::page_listens(view, "node-status") && platform::page_listens(view, "pairing");
  }
  return s;
}
Outcome record_app_info(Invocation& inv) {
  g_seen.push_back(seen(inv));
  return g_app_info(inv);
}
Outcome record_window_ready(Invocation& inv) {
  g_seen.push_back(seen(inv));
  return g_window_ready(inv);
}
Outcome record_session_state(Invocation& inv) {
  g_seen.push_back({"session_state " + std::string(inv.flag("signedIn") ? "true" : "false"), inv.window_label});
  return g_session_state(inv);
}

// Loads the main page afresh and waits for its first application frame.
platform::WebWindow& fresh_main() {
  platform::WebWindow& w = main_window();
  w.load("index.html");
  EXPECT_TRUE(wait_loaded(w));
  EXPECT_TRUE(run_until([&] { return app_frame(w); }, 20s)) << page(w, "document.body.innerText");
  return w;
}

// Signs in the way the client keeps a sign-in: the tokens item in the secret store; then the main
// page starts again.
platform::WebWindow& signed_in_main() {
  platform::WebWindow& w = main_window();
  const Json tokens = {{"accessToken", "a"}, {"refreshToken", "r"}, {"deviceId", "d-1"}, {"expiresAt", 4102444800000}};
  EXPECT_EQ(invoke(w, "secret_set", {{"key", "pelkin.pelkin.tokens"}, {"value", tokens.dump()}}),
            Json({{"ok", nullptr}}));
  return fresh_main();
}

class WebClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An unlocked keyring without a sign-in: each test signs in through the page when it needs to.
    keyring_ = sign_in(Session::SignedOut);
    ASSERT_GT(keyring_, 0) << "gnome-keyring-daemon did not start";
    shell_app();
    use_backend(backend().server.origin());
    g_app_info = replace_body_for_tests("app_info", record_app_info);
    g_window_ready = replace_body_for_tests("window_ready", record_window_ready);
    g_session_state = replace_body_for_tests("session_state", record_session_state);
  }
  static void TearDownTestSuite() {
    if (keyring_ > 0) kill(keyring_, SIGTERM);
  }
  void SetUp() override {
    backend().status = 200;
    use_backend(backend().server.origin());
  }
  static inline pid_t keyring_ = -1;
};

}  // namespace

TEST_F(WebClient, PageStartsWithAppInfoThenItsListenersThenWindowReady) {
  platform::WebWindow& w = main_window();
  ASSERT_TRUE(run_until([&] { return app_frame(w); }, 20s)) << page(w, "document.body.innerHTML");
  pump(500ms);
  g_seen.clear();
  const int probes = backend().probes;
  w.load("index.html");
  ASSERT_TRUE(run_until([&] { return app_frame(w) && g_seen.size() >= 4; }, 20s));
  pump(300ms);
  // app_info first; the first window_ready after the four early subscriptions; the tokens item read
  // once (signed out here); the second window_ready once the banner listens too.
  std::vector<std::string> order;
  std::vector<const Seen*> ready;
  for (const auto& s : g_seen) {
    order.push_back(s.command);
    if (s.command == "window_ready") ready.push_back(&s);
  }
  ASSERT_EQ(order.size(), 4u) << testing::PrintToString(order);
  EXPECT_EQ(order.front(), "app_info");
  EXPECT_EQ(std::count(order.begin(), order.end(), "session_state false"), 1);
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_TRUE(ready[0]->early);
  EXPECT_FALSE(ready[0]->late);
  EXPECT_TRUE(ready[1]->late);
  EXPECT_EQ(order.back(), "window_ready");
  EXPECT_EQ(backend().probes, probes + 1);
  EXPECT_TRUE(route_is(w, "signin")) << "a signed-out user is sent to sign in";
  EXPECT_EQ(page(w, "location.pathname + location.search"), "/signin?next=%2Fapp");
}

TEST_F(WebClient, OfflineScreenStandsUntilTheServiceAnswers) {
  backend().status = 503;
  platform::WebWindow& w = main_window();
  g_seen.clear();
  w.load("index.html");
  ASSERT_TRUE(wait_loaded(w));
  ASSERT_TRUE(run_until([&] { return page(w, "!!document.querySelector('.offline-screen')") == "true"; }, 20s));
  pump(500ms);
  EXPECT_FALSE(app_frame(w));
  EXPECT_EQ(g_seen.size(), 3u) << "one window_ready until the service answers";
  backend().status = 200;
  ASSERT_EQ(page(w, "document.querySelector('.offline-screen button').click(), 1"), "1");
  EXPECT_TRUE(run_until([&] { return app_frame(w); }, 20s));
}

TEST_F(WebClient, ADeepLinkFromASecondLaunchReachesTheRouter) {
  platform::WebWindow& w = signed_in_main();
  platform::App& app = shell_app();
  platform::configure_deep_links({"morlu", "quvo"}, {});
  ASSERT_TRUE(platform::SingleInstance::acquire("dev.morlu.desktop", {"test"}));
  // As the program wires them: a later launch's arguments go to the deep-link facility, whose links
  // the host's handler sends to the main page.
  platform::listen_deep_links([&app](const std::vector<std::string>& links) {
    for (const auto& link : links) handle_deep_link(app, link);
  });
  platform::SingleInstance::listen(
      [](const platform::InstanceMessage& m) { platform::deliver_deep_link_args(m.args); });
  const std::string program = std::string(std::getenv("QUVO_TEST_BIN_DIR")) + "/quvo-ai";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "QUVO://Devices", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  ASSERT_TRUE(run_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(run_until([&] { return route_is(w, "devices"); }, 10s)) << page(w, "location.href");
  EXPECT_EQ(page(w, "location.pathname"), "/app/devices");
  EXPECT_EQ(page(w, "document.querySelector('[aria-current=page]')?.dataset.rail"), "devices");
}

TEST_F(WebClient, AReloadOnDevicesComesBackOnDevices) {
  platform::WebWindow& w = signed_in_main();
  ASSERT_EQ(page(w, "document.querySelector('a[data-rail=devices]').click(), location.pathname"), "/app/devices");
  ASSERT_TRUE(run_until([&] { return route_is(w, "devices"); }));
  webkit_web_view_reload(w.web_view());
  ASSERT_TRUE(wait_loaded(w));
  ASSERT_TRUE(run_until([&] { return app_frame(w); }, 20s));
  EXPECT_EQ(page(w, "location.pathname"), "/app/devices");
  EXPECT_TRUE(route_is(w, "devices"));
  EXPECT_NE(page(w, "document.querySelector('.devices')?.innerText ?? ''").find("This computer"), std::string::npos);
}

TEST_F(WebClient, QuickAskHandsItsQuestionToTheMainWindowWhichSendsIt) {
  platform::WebWindow& main = signed_in_main();
  platform::App& app = shell_app();
  toggle_quick_ask(app);
  platform::WebWindow* quick = nullptr;
  ASSERT_TRUE(run_until([&] { return (quick = app.window("quickask")) && quick->is_visible(); }));
  ASSERT_TRUE(wait_loaded(*quick));
  ASSERT_TRUE(run_until([&] { return page(*quick, "!!document.querySelector('#quickask-field')") == "true"; }));
  const std::string typed =
      "const f = document.querySelector('#quickask-field'); f.value = '  What is on today?  ';"
      "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true})); f.value";
  EXPECT_EQ(page(*quick, typed), "") << "the field is cleared";
  EXPECT_TRUE(run_until([&] { return !quick->is_visible(); }));
  ASSERT_TRUE(run_until([&] { return page(main, "new URLSearchParams(location.search).get('send') ?? ''") == "1"; }));
  const Json query = Json::parse(page(main, "JSON.stringify([...new URLSearchParams(location.search)])"));
  ASSERT_EQ(query.size(), 3u) << query;
  EXPECT_EQ(query[0], Json::array({"q", "What is on today?"}));
  EXPECT_EQ(query[2][0], "qn");
  EXPECT_EQ(query[2][1].get<std::string>().size(), 32u);
  // Sent at once: the message stands in the conversation with the service's answer. This build's
  // service does not take messages, so the text comes back to the composer, ready to send again.
  EXPECT_TRUE(run_until([&] {
    return page(main, "document.querySelector('.message.mine p')?.textContent ?? ''") == "What is on today?";
  }));
  EXPECT_TRUE(
      run_until([&] { return page(main, "document.querySelector('.message.mine.not-sent') !== null") == "true"; }));
  EXPECT_EQ(page(main, "document.querySelector('#composer-text').value"), "What is on today?");
  // The same address again (a reload, or a link) only fills the input.
  webkit_web_view_reload(main.web_view());
  ASSERT_TRUE(wait_loaded(main));
  ASSERT_TRUE(run_until([&] { return app_frame(main) && route_is(main, "chat"); }, 20s));
  EXPECT_EQ(page(main, "document.querySelector('#composer-text').value"), "What is on today?");
  EXPECT_EQ(page(main, "document.querySelectorAll('.message.mine').length"), "0");
}

// WebKitGTK offers no share sheet: a chat's link goes to the clipboard through the host.
TEST_F(WebClient, AChatSharesItsLinkThroughTheClipboard) {
  signed_in_main();
  auto label = open_chat_window_inner(shell_app(), "chat-share", std::nullopt, std::nullopt);
  platform::WebWindow* chat = label ? shell_app().window(*label) : nullptr;
  ASSERT_NE(chat, nullptr) << (label ? "" : label.error());
  ASSERT_TRUE(wait_loaded(*chat));
  ASSERT_TRUE(run_until([&] { return app_frame(*chat); }, 20s));
  ASSERT_EQ(
      page(*chat,
           "[...document.querySelectorAll('.chat-head button')].find((b) => b.textContent === 'Share').click(); 'ok'"),
      "ok");
  ASSERT_TRUE(
      run_until([&] { return platform::read_clipboard_text().value_or("").ends_with("/app?s=chat-share"); }, 5s))
      << platform::read_clipboard_text().value_or("(empty)");
  EXPECT_TRUE(platform::read_clipboard_text().value_or("").starts_with("Chat\n"));
  EXPECT_TRUE(run_until(
      [&] { return page(*chat, "document.querySelector('.toast')?.textContent ?? ''").starts_with("The link"); }));
}

TEST_F(WebClient, ScreenshotsOfEachWindowKind) {
  platform::App& app = shell_app();
  platform::WebWindow& main = signed_in_main();
  auto label = open_chat_window_inner(app, "chat-7", std::nullopt, std::nullopt);
  platform::WebWindow* chat = label ? app.window(*label) : nullptr;
  ASSERT_NE(chat, nullptr) << (label ? "" : label.error());
  toggle_quick_ask(app);
  show_approval_window(app);
  platform::WebWindow* quick = app.window("quickask");
  platform::WebWindow* sheet = app.window("approval");
  ASSERT_TRUE(quick && sheet);
  for (platform::WebWindow* w : {chat, quick, sheet}) ASSERT_TRUE(wait_loaded(*w));
  ASSERT_TRUE(run_until([&] { return app_frame(*chat); }, 20s));
  const Json request = {{"id", 7},
                        {"ts", std::time(nullptr)},
                        {"timeout_s", 120},
                        {"summary", "Type “hello” into Text Editor"},
                        {"app", "Text Editor"},
                        {"bundle_id", "org.gnome.TextEditor"},
                        {"role", "text field"},
                        {"label", "Document"},
                        {"text_preview", "hello"},
                        {"text_length", 5},
                        {"grant", "session"}};
  ASSERT_TRUE(run_until([&] { return page(*sheet, "document.querySelector('h1')?.textContent ?? ''") != ""; }));
  emit_to_window(app, "approval", "approval-current", request);
  ASSERT_TRUE(run_until([&] { return page(*sheet, "document.documentElement.dataset.approval") == "7"; }));
  GtkSettings* settings = gtk_settings_get_default();
  for (const bool dark : {false, true}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    pump(600ms);
    const std::string suffix = dark ? "-dark" : "";
    save_snapshot(main, "main" + suffix);
    save_snapshot(*chat, "chat" + suffix);
    save_snapshot(*quick, "quickask" + suffix);
    save_snapshot(*sheet, "approval" + suffix);
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

// The node banner pairs this computer through the real node and the local backend: "Use a code"
// shows the code the backend gave, and once someone approves it there the banner names who did.
TEST_F(WebClient, TheBannersCodeConnectsThisComputerThroughTheNode) {
  LocalBackend backend;
  ASSERT_FALSE(backend.origin().empty());
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "logs");
  const NodeHome before = state().node_home;
  use_backend(backend.origin());
  state().node_home = set_expected_api_url({dir / "home", ""}, state().server_config.api_url);
  const fs::path node = fs::path(std::getenv("QUVO_TEST_BIN_DIR")) / "quvo-node";
  ::setenv("QUVO_NODE_BIN", node.c_str(), 1);
  ASSERT_TRUE(disable_autostart(shell_app()));
  state().supervisor = spawn_supervisor({state().node_home, dir / "logs" / "node.log", node, true, {}}, {});

  platform::WebWindow& main = signed_in_main();
  const auto banner_text = [&] {
    return page(main, "document.querySelector('.banner:not([hidden])')?.textContent ?? ''");
  };
  ASSERT_TRUE(run_until([&] { return banner_text().starts_with("Connect this computer"); }, 15s)) << banner_text();
  ASSERT_EQ(
      page(
          main,
          "[...document.querySelectorAll('.banner button')].find((b) => b.textContent === 'Use a code').click(); 'ok'"),
      "ok");
  std::string code;
  ASSERT_TRUE(run_until(
      [&] {
        const Json pairings = backend.pairings();
        code = pairings.empty() ? "" : pairings.at(0).value("code", "");
        return !code.empty() && page(main, "document.querySelector('.pair-code')?.textContent ?? ''") == code;
      },
      20s))
      << banner_text();
  ASSERT_TRUE(backend.control("approve"));
  EXPECT_TRUE(
      run_until([&] { return banner_text().starts_with("This computer was connected by you@example.com."); }, 20s))
      << banner_text();
  EXPECT_TRUE(is_paired(state().node_home));

  stop_node(state(), StopReason::AppQuit);
  state().node_home = before;
  ::unsetenv("QUVO_NODE_BIN");
}

// The banner's and the runner section's polls never take the keyboard's place: a control that has
// focus keeps it, whether the poll found the same state or rebuilt the section around it.
namespace {
std::atomic<int> g_state_polls{0}, g_runner_polls{0};
Outcome unpaired_state(Invocation&) {
  ++g_state_polls;
  return Json{{"paired", false}, {"reachable", false}, {"revoked", false}};
}
Outcome changing_runner(Invocation&) {
  const int n = ++g_runner_polls;
  return Json{{"enabled", true}, {"state", "running"}, {"detail", "job " + std::to_string(n)}, {"preferred", false}};
}

// The node's features and the two replaced answers, for one test, whatever way it ends.
struct PollingNode {
  Body state_body = replace_body_for_tests("computer_state", unpaired_state);
  Body runner_body = replace_body_for_tests("runner_status", changing_runner);
  PollingNode() {
    const fs::path node = fs::path(std::getenv("QUVO_TEST_BIN_DIR")) / "quvo-node";
    ::setenv("QUVO_NODE_BIN", node.c_str(), 1);  // the client offers the node's features only with a node
  }
  ~PollingNode() {
    replace_body_for_tests("computer_state", state_body);
    replace_body_for_tests("runner_status", runner_body);
    ::unsetenv("QUVO_NODE_BIN");
  }
};
}  // namespace

TEST_F(WebClient, FocusStaysOnItsControlAcrossPolls) {
  PollingNode node;
  platform::WebWindow& w = signed_in_main();
  const auto banner_text = [&] {
    return page(w, "document.querySelector('.banner:not([hidden])')?.textContent ?? ''");
  };
  ASSERT_TRUE(run_until([&] { return banner_text().starts_with("Connect this computer"); }, 20s)) << banner_text();

  ASSERT_EQ(page(w,
                 "window.__focused = document.querySelector('.banner [aria-label=Dismiss]'); window.__focused.focus();"
                 "document.activeElement.getAttribute('aria-label')"),
            "Dismiss");
  int polls = g_state_polls;
  ASSERT_TRUE(run_until([&] { return g_state_polls >= polls + 2; }, 30s));
  EXPECT_EQ(page(w, "document.activeElement === window.__focused"), "true")
      << page(w, "document.activeElement.outerHTML");

  ASSERT_EQ(page(w, "document.querySelector('a[data-rail=settings]').click(), location.pathname"), "/app/settings");
  ASSERT_TRUE(run_until([&] { return page(w, "!!document.querySelector('#runner-on')") == "true"; }, 20s));
  ASSERT_EQ(page(w, "document.querySelector('#runner-on').focus(), document.activeElement.id"), "runner-on");
  const std::string hint = page(w, "document.querySelector('.runner .hint').textContent");
  polls = g_runner_polls;
  ASSERT_TRUE(run_until([&] { return g_runner_polls >= polls + 2; }, 30s));
  EXPECT_NE(page(w, "document.querySelector('.runner .hint').textContent"), hint)
      << "each poll shows the runner's news";
  EXPECT_EQ(page(w, "document.activeElement.id"), "runner-on");
}
