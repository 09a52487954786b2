// The real web client (dist/) shows the state the host reports, without a reload: the devices page
// follows "node-status" and "pairing" with only the actions that apply, a stopped computer and a
// service that went away are said, the chat says up front that it cannot send and keeps a draft
// through a Quick Ask hand-off, the code page lists the shared folders, settings name the account,
// and every Tab stop shows where the focus is.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/commands.h"
#include "shell/emit.h"
#include "support/shell_fixture.h"
#include "support/sign_in.h"
#include "support/web_page.h"
#include "unit/http_server.h"

using namespace quvo;
using namespace quvo::test;

namespace {

// The service's backend on loopback: the probe answers `status`, the account's computers are
// `devices`, the account is ann@example.com.
struct Backend {
  std::atomic<int> status{200};
  std::mutex mutex;
  std::string devices = R"({"devices":[]})";
  void set_devices(std::string json) {
    std::lock_guard lock(mutex);
    devices = std::move(json);
  }
  TestServer server{[this](TestServer& s, int fd) {
    const std::string request = s.request();
    std::string body = "{}";
    int code = 200;
    if (request.starts_with("GET /v1/config ")) code = status;
    if (request.starts_with("GET /v1/devices ")) {
      std::lock_guard lock(mutex);
      body = devices;
    }
    if (request.starts_with("GET /v1/me ")) body = R"({"email":"ann@example.com"})";
    TestServer::respond(fd, code, body, "Content-Type: application/json\r\n");
  }};
};

Backend& backend() {
  static Backend b;
  return b;
}

AppState& state() { return *shell_app().try_state<AppState>(); }

// What the host answers: this computer's state, and the calls the page made.
std::mutex g_mutex;
Json g_computer = Json::object();
Json g_calls = Json::array();

void set_computer(Json computer) {
  std::lock_guard lock(g_mutex);
  g_computer = std::move(computer);
}
Json calls_named(const std::string& name) {
  std::lock_guard lock(g_mutex);
  Json out = Json::array();
  for (const auto& c : g_calls)
    if (c[0] == name) out.push_back(c[1]);
  return out;
}
void record(const std::string& name, Json args) {
  std::lock_guard lock(g_mutex);
  g_calls.push_back({name, std::move(args)});
}

Outcome fake_computer_state(Invocation&) {
  std::lock_guard lock(g_mutex);
  return Reply(g_computer);
}
Outcome fake_pair_start(Invocation&) {
  record("pair_start", Json::object());
  return Reply(nullptr);
}
Outcome fake_pair_status(Invocation&) { return Reply(Json{{"state", "idle"}}); }
// The shared folders as the node and folders-off.json would give them.
Outcome fake_set_folder(Invocation& inv) {
  record("computer_set_folder", {{"path", inv.text("path")}, {"enabled", inv.flag("enabled")}});
  std::lock_guard lock(g_mutex);
  for (auto& f : g_computer["folders"])
    if (f["path"] == inv.text("path")) f["enabled"] = inv.flag("enabled");
  return Reply(nullptr);
}
Outcome fake_remove_folder(Invocation& inv) {
  record("computer_remove_folder", {{"path", inv.text("path")}});
  std::lock_guard lock(g_mutex);
  Json kept = Json::array();
  for (const auto& f : g_computer["folders"])
    if (f["path"] != inv.text("path")) kept.push_back(f);
  g_computer["folders"] = kept;
  return Reply(nullptr);
}

std::string text_of(platform::WebWindow& w, const std::string& selector) {
  return page(w, "document.querySelector(" + Json(selector).dump() + ")?.innerText ?? ''");
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The labels of the buttons under `selector`.
std::string buttons(platform::WebWindow& w, const std::string& selector) {
  return page(w, "[...document.querySelectorAll(" + Json(selector + " button").dump() +
                     ")].map((b) => b.textContent).join('|')");
}
void click(platform::WebWindow& w, const std::string& selector, const std::string& label) {
  ASSERT_EQ(page(w, "[...document.querySelectorAll(" + Json(selector).dump() +
                        ")].find((b) => b.textContent === " + Json(label).dump() + ").click(), 'ok'"),
            "ok")
      << label;
}

// Signs in the way the client keeps a sign-in and starts the main page at `path`.
platform::WebWindow& signed_in_at(const std::string& path) {
  platform::WebWindow& w = main_window();
  const Json tokens = {{"accessToken", "a"}, {"refreshToken", "r"}, {"deviceId", "d-1"}, {"expiresAt", 4102444800000}};
  EXPECT_EQ(invoke(w, "secret_set", {{"key", "pelkin.pelkin.tokens"}, {"value", tokens.dump()}}),
            Json({{"ok", nullptr}}));
  // The page that goes marks itself, so only the new page's first frame counts.
  page(w, "document.documentElement.dataset.frame = 'leaving'");
  w.load("index.html");
  EXPECT_TRUE(wait_loaded(w));
  EXPECT_TRUE(run_until([&] { return app_frame(w); }, 20s)) << page(w, "document.body.innerText");
  EXPECT_EQ(page(w, "history.replaceState(null, '', " + Json(path).dump() +
                        "), dispatchEvent(new PopStateEvent('popstate')), location.pathname"),
            path);
  return w;
}

const Json kConnected = {{"paired", true},
                         {"reachable", true},
                         {"revoked", false},
                         {"nodeId", "dev-1"},
                         {"name", "vm"},
                         {"helper", "running"},
                         {"link", {{"state", "connected"}}}};

class WebStates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = sign_in(Session::SignedOut);
    ASSERT_GT(keyring_, 0) << "gnome-keyring-daemon did not start";
    shell_app();
    const std::string api = backend().server.origin() + "/";
    state().server_config.api_url = state().server_config.edge_url = state().server_config.site_url = api;
    // The client offers the node's features only with a node program.
    const std::string node = std::string(std::getenv("QUVO_TEST_BIN_DIR")) + "/quvo-node";
    ::setenv("QUVO_NODE_BIN", node.c_str(), 1);
    for (const auto& [name, body] :
         std::initializer_list<std::pair<const char*, Body>>{{"computer_state", fake_computer_state},
                                                             {"pair_start", fake_pair_start},
                                                             {"pair_status", fake_pair_status},
                                                             {"computer_set_folder", fake_set_folder},
                                                             {"computer_remove_folder", fake_remove_folder}})
      replace_body_for_tests(name, body);
  }
  static void TearDownTestSuite() {
    if (keyring_ > 0) kill(keyring_, SIGTERM);
  }
  void SetUp() override {
    backend().status = 200;
    backend().set_devices(R"({"devices":[]})");
    set_computer(kConnected);
    std::lock_guard lock(g_mutex);
    g_calls = Json::array();
  }
  static inline pid_t keyring_ = -1;
};

}  // namespace

// Revoked, then connected again under a new device id: the open devices page shows each without a
// reload, offers connecting only while the computer is not connected, and a revoked computer is
// connected, not called "already connected".
TEST_F(WebStates, DevicesFollowTheHostsNewsAndOfferOnlyWhatApplies) {
  backend().set_devices(R"({"devices":[{"id":"dev-1","name":"vm","revoked":false,"linked":true,"approvedAt":1}]})");
  platform::WebWindow& w = signed_in_at("/app/devices");
  ASSERT_TRUE(run_until([&] { return contains(text_of(w, ".device-list"), "this computer · online"); }, 20s))
      << text_of(w, "body");
  EXPECT_EQ(buttons(w, ".devices .actions"), "Sign out this computer") << "a connected computer is not connected again";
  EXPECT_EQ(text_of(w, "[data-computer-state]"), "Connected as vm.");

  // The account revokes it: "node-status" brings the news.
  set_computer({{"paired", true}, {"reachable", false}, {"revoked", true}, {"helper", "revoked"}});
  backend().set_devices(R"({"devices":[{"id":"dev-1","name":"vm","revoked":true,"linked":false,"approvedAt":1}]})");
  emit_to_main(shell_app(), "node-status", Json::object());
  ASSERT_TRUE(run_until([&] { return contains(text_of(w, ".device-list"), "removed from your account"); }, 20s))
      << text_of(w, ".devices");
  EXPECT_EQ(text_of(w, "[data-computer-state]"), "This computer was disconnected from your account.");
  EXPECT_EQ(buttons(w, ".devices .actions"), "Connect this computer|Show a pairing code|Sign out this computer");

  click(w, ".devices .actions button", "Connect this computer");
  ASSERT_TRUE(run_until([&] { return calls_named("pair_start").size() == 1; }, 10s));
  EXPECT_FALSE(contains(text_of(w, ".banner"), "already connected")) << text_of(w, ".banner");

  // Paired again: the pairing's end and the node's link bring the new device.
  set_computer({{"paired", true},
                {"reachable", true},
                {"revoked", false},
                {"nodeId", "dev-2"},
                {"name", "vm"},
                {"helper", "running"},
                {"link", {{"state", "connected"}}}});
  backend().set_devices(R"({"devices":[{"id":"dev-1","name":"vm","revoked":true,"linked":false,"approvedAt":1},)"
                        R"({"id":"dev-2","name":"vm","revoked":false,"linked":true,"approvedAt":2}]})");
  emit_to_main(shell_app(), "pairing", Json{{"state", "done"}});
  ASSERT_TRUE(run_until([&] { return contains(text_of(w, ".device-list"), "this computer · online"); }, 20s))
      << text_of(w, ".devices");
  EXPECT_TRUE(contains(text_of(w, ".device-list"), "removed from your account"));
  EXPECT_EQ(buttons(w, ".devices .actions"), "Sign out this computer");
  EXPECT_EQ(page(w, "location.pathname"), "/app/devices") << "the page was never left";
}

// The person's emergency stop and a service that stops answering are shown where they are read.
TEST_F(WebStates, AStoppedComputerAndAServiceThatWentAwayAreShown) {
  Json stopped = kConnected;
  stopped["stopped"] = true;
  set_computer(stopped);
  platform::WebWindow& w = signed_in_at("/app/devices");
  ASSERT_TRUE(run_until([&] { return contains(text_of(w, ".banner"), "Computer control is stopped"); }, 20s))
      << text_of(w, ".banner");
  EXPECT_TRUE(contains(buttons(w, ".banner"), "Turn it back on"));
  EXPECT_TRUE(contains(text_of(w, "[data-computer-state]"), "Computer control is stopped"));

  // The draft of the page underneath survives what follows.
  ASSERT_EQ(page(w, "window.__marker = document.querySelector('.app-shell'); 'ok'"), "ok");
  backend().status = 503;
  Json down = kConnected;
  down["link"] = {{"state", "backoff"}, {"next_retry_s", 8}, {"last_error", "Connection refused"}};
  set_computer(down);
  emit_to_main(shell_app(), "node-status", Json::object());
  ASSERT_TRUE(run_until([&] { return !text_of(w, ".offline-layer").empty(); }, 20s)) << text_of(w, "body");
  EXPECT_TRUE(
      contains(text_of(w, ".offline-layer"), "Quvo’s service at " + backend().server.origin() + " is not answering"))
      << text_of(w, ".offline-layer");
  EXPECT_EQ(page(w, "document.querySelector('.app-shell').hasAttribute('inert')"), "true");

  backend().status = 200;
  click(w, ".offline-layer button", "Try again");
  ASSERT_TRUE(run_until([&] { return page(w, "!!document.querySelector('.offline-layer')") == "false"; }, 20s));
  EXPECT_EQ(page(w, "document.querySelector('.app-shell') === window.__marker"), "true") << "the application stayed";
  EXPECT_EQ(page(w, "document.querySelector('.app-shell').hasAttribute('inert')"), "false");
  EXPECT_TRUE(route_is(w, "devices"));
}

// The chat says before anything is written that it cannot send, and a Quick Ask hand-off keeps the
// person's unsent draft.
TEST_F(WebStates, TheChatSaysItCannotSendAndKeepsADraftThroughAQuickAskHandOff) {
  platform::WebWindow& w = signed_in_at("/app");
  ASSERT_TRUE(run_until([&] { return route_is(w, "chat"); }, 20s));
  EXPECT_TRUE(contains(text_of(w, ".chat-notice"), "Chats are not offered from the desktop app yet"));
  ASSERT_EQ(page(w,
                 "const c = document.querySelector('#composer-text'); c.value = 'My unsent draft';"
                 "c.dispatchEvent(new Event('input', {bubbles: true})); 'ok'"),
            "ok");
  emit_to_main(shell_app(), "quick-ask", Json{{"text", "What is on today?"}});
  ASSERT_TRUE(run_until(
      [&] {
        return page(w, "document.querySelector('.message.mine.not-sent p')?.textContent ?? ''") == "What is on today?";
      },
      20s));
  EXPECT_EQ(page(w, "document.querySelector('#composer-text').value"), "My unsent draft");
}

// The folders shared with the helper are listed with their switch and their removal.
TEST_F(WebStates, TheCodePageListsTheSharedFoldersWithTheirSwitchAndRemoval) {
  Json computer = kConnected;
  computer["folders"] = Json::array(
      {{{"path", "/home/ann/site"}, {"enabled", true}}, {{"path", "/home/ann/old notes"}, {"enabled", false}}});
  set_computer(computer);
  platform::WebWindow& w = signed_in_at("/app/code");
  const std::string rows =
      "JSON.stringify([...document.querySelectorAll('.folder-row')].map((r) => "
      "[r.dataset.folder, r.querySelector('input').checked]))";
  ASSERT_TRUE(
      run_until([&] { return page(w, rows) == R"([["/home/ann/site",true],["/home/ann/old notes",false]])"; }, 20s))
      << page(w, rows);
  ASSERT_EQ(page(w, "document.querySelector('[data-folder=\"/home/ann/old notes\"] input').click(), 'ok'"), "ok");
  ASSERT_TRUE(run_until([&] { return page(w, rows) == R"([["/home/ann/site",true],["/home/ann/old notes",true]])"; }));
  // The page flips the switch as it is clicked; its call reaches the host a moment later.
  ASSERT_TRUE(run_until([&] { return !calls_named("computer_set_folder").empty(); }));
  EXPECT_EQ(calls_named("computer_set_folder"), Json::array({{{"path", "/home/ann/old notes"}, {"enabled", true}}}));
  click(w, "[data-folder=\"/home/ann/site\"] button", "Remove");
  ASSERT_TRUE(run_until([&] { return page(w, rows) == R"([["/home/ann/old notes",true]])"; }));
  ASSERT_TRUE(run_until([&] { return !calls_named("computer_remove_folder").empty(); }));
  EXPECT_EQ(calls_named("computer_remove_folder"), Json::array({{{"path", "/home/ann/site"}}}));
  EXPECT_TRUE(contains(text_of(w, ".code"), "/home/ann/site is no longer shared."));
  EXPECT_TRUE(contains(text_of(w, ".code"), "The workbench is"));
}

TEST_F(WebStates, SettingsNameTheSignedInAccount) {
  platform::WebWindow& w = signed_in_at("/app/settings");
  EXPECT_TRUE(run_until(
      [&] { return text_of(w, "[data-account]") == "You are signed in on this computer as ann@example.com."; }, 20s))
      << text_of(w, "[data-account]");
}

// Tab through each page as a keyboard user does: every control the focus lands on shows a ring (an
// outline of 2 px or more, or a shadow on it or on the field's frame).
TEST_F(WebStates, EveryTabStopShowsWhereTheFocusIs) {
  const std::string focused = R"(JSON.stringify((() => {
    const el = document.activeElement;
    if (!el || el === document.body) return ["body", true];
    const seen = (n) => n && getComputedStyle(n).boxShadow !== "none";
    const cs = getComputedStyle(el);
    const ring = (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2) || seen(el) || seen(el.closest(".composer"));
    const what = `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} ${(el.getAttribute("aria-label") || el.textContent || "").trim().slice(0, 40)}`;
    return [what, ring];
  })()))";
  std::vector<std::string> without_ring;
  for (const std::string path : {"/app", "/app/devices", "/app/code", "/app/settings"}) {
    platform::WebWindow& w = signed_in_at(path);
    pump(500ms);
    w.focus();
    ASSERT_TRUE(run_until([&] { return w.has_focus(); }, 10s)) << path;
    std::vector<std::string> stops;
    for (int i = 0; i < 80; ++i) {
      ASSERT_EQ(std::system("xdotool key Tab"), 0);
      pump(100ms);
      const Json stop = Json::parse(page(w, focused), nullptr, false);
      ASSERT_TRUE(stop.is_array()) << page(w, focused);
      const std::string what = stop[0].get<std::string>();
      if (!stops.empty() && what == stops.front()) break;  // round the page once
      stops.push_back(what);
      if (!stop[1].get<bool>()) without_ring.push_back(path + ": " + what);
    }
    EXPECT_GT(stops.size(), 3u) << path << ": the Tab key did not move the focus";
  }
  EXPECT_TRUE(without_ring.empty()) << testing::PrintToString(without_ring);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WindowManager);
  return RUN_ALL_TESTS();
}
