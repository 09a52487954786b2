// Browser sign-in in the real web client (dist/) against the local backend: the page's second press
// starts the sign-in anew and its Cancel ends the wait; only the link of the sign-in that waits, with
// its state, acts; an error link shows the client's own sentence and heading; the callback address
// alone exchanges nothing; a chat window sends the person to the main window; and the page's own
// exchange works with the proof key that stayed in it, after another party that read the link was
// refused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/commands.h"
#include "platform/net/http.h"
#include "shell/deep_link_handler.h"
#include "shell/windows.h"
#include "support/backend.h"
#include "support/shell_fixture.h"
#include "support/sign_in.h"
#include "support/web_page.h"

using namespace quvo;
using namespace quvo::test;

namespace {

// open_external records the address instead of opening a browser.
std::mutex g_opened_mutex;
std::vector<std::string> g_opened;
Outcome record_open_external(Invocation& inv) {
  std::lock_guard lock(g_opened_mutex);
  g_opened.push_back(inv.text("url"));
  return Reply{};
}
size_t opened() {
  std::lock_guard lock(g_opened_mutex);
  return g_opened.size();
}
// The sign-in request named by the n-th opened address (".../signin?request=ID").
std::string opened_request(size_t n) {
  std::lock_guard lock(g_opened_mutex);
  const std::string& url = g_opened.at(n);
  return url.substr(url.find("request=") + 8);
}

AppState& state() { return *shell_app().try_state<AppState>(); }

std::string status_text(platform::WebWindow& w) {
  return page(w, "document.querySelector('main [role=status]')?.textContent ?? ''");
}
std::string heading(platform::WebWindow& w) { return page(w, "document.querySelector('main h1')?.textContent ?? ''"); }
bool cancel_shown(platform::WebWindow& w) {
  return page(w, "!(document.querySelector('.signin-actions button:not(.primary)')?.hidden ?? true)") == "true";
}
void press(platform::WebWindow& w, const std::string& label) {
  ASSERT_EQ(page(w,
                 "((b) => (b ? (b.click(), 'pressed') : 'missing'))([...document.querySelectorAll('main button')]"
                 ".find((b) => b.textContent === " +
                     Json(label).dump() + "))"),
            "pressed")
      << label;
}
void back_to_sign_in(platform::WebWindow& w) {
  ASSERT_EQ(page(w, "document.querySelector('main a[href=\"/signin\"]').click(), location.pathname"), "/signin");
  ASSERT_TRUE(run_until([&] { return route_is(w, "signin"); }));
}
std::string link_in(const Json& answer) { return answer.is_object() ? answer.value("link", "") : ""; }
// The value of `name` in a link's query (values the backend makes need no decoding).
std::string param(const std::string& link, const std::string& name) {
  const size_t at = link.find(name + "=", link.find('?'));
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 1;
  return link.substr(from, link.find('&', from) - from);
}

// Loads `path` in the main window and waits for the application's first frame.
platform::WebWindow& main_at(const std::string& path) {
  platform::WebWindow& w = main_window();
  w.load(path);
  EXPECT_TRUE(wait_loaded(w));
  EXPECT_TRUE(run_until([&] { return page(w, "document.documentElement.dataset.frame ?? ''") == "app"; }, 20s))
      << page(w, "document.body.innerText");
  return w;
}

class BrowserSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = sign_in(Session::SignedOut);
    ASSERT_GT(keyring_, 0) << "gnome-keyring-daemon did not start";
    shell_app();
    replace_body_for_tests("open_external", record_open_external);
  }
  static void TearDownTestSuite() {
    if (keyring_ > 0) kill(keyring_, SIGTERM);
  }
  void SetUp() override {
    ASSERT_FALSE(backend_.origin().empty());
    state().server_config.api_url = backend_.origin() + "/";
    state().server_config.edge_url = backend_.origin() + "/";
    state().server_config.site_url = backend_.origin() + "/";
  }
  size_t exchanges() const { return backend_.bodies_of("/v1/auth/exchange").size(); }
  // The "auth" link the backend's page sends the browser to for the n-th opened address.
  std::string answer(size_t n, const std::string& action = "allow") const {
    return link_in(backend_.steer("signin", {{"request", opened_request(n)}, {"action", action}}));
  }

  LocalBackend backend_;
  static inline pid_t keyring_ = -1;
};

}  // namespace

TEST_F(BrowserSignIn, StartedAgainCancelledAndEndedOnlyByItsOwnLink) {
  platform::App& app = shell_app();
  platform::WebWindow& w = main_at("signin");
  ASSERT_TRUE(route_is(w, "signin"));
  const size_t before = opened();
  EXPECT_FALSE(cancel_shown(w));

  press(w, "Sign in with your browser");
  ASSERT_TRUE(run_until([&] {
    return opened() == before + 1 && status_text(w).starts_with("Continue in your browser");
  })) << status_text(w);
  EXPECT_TRUE(cancel_shown(w));
  EXPECT_EQ(page(w, "document.querySelector('.signin-actions .primary').disabled"), "false")
      << "the button starts the sign-in again while one waits";
  save_snapshot(w, "signin-waiting");

  // A second press while the first waits (its browser page was closed): a new sign-in with a new
  // state and challenge.
  press(w, "Sign in with your browser");
  ASSERT_TRUE(run_until([&] { return opened() == before + 2; }));
  ASSERT_TRUE(run_until([&] { return status_text(w).starts_with("Continue in your browser"); })) << status_text(w);
  const auto starts = backend_.bodies_of("/v1/auth/app/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].value("state", ""), starts[1].value("state", ""));
  EXPECT_NE(starts[0].value("codeChallenge", ""), starts[1].value("codeChallenge", ""));
  EXPECT_EQ(starts[1].value("codeChallengeMethod", ""), "S256");

  // The first sign-in's link no longer counts: it arrives before the second one's "Cancel" from the
  // browser, which the page then shows under a heading of its own, with nothing exchanged.
  handle_deep_link(app, answer(before));
  handle_deep_link(app, answer(before + 1, "deny"));
  ASSERT_TRUE(run_until([&] { return route_is(w, "auth-callback") && heading(w) == "Sign-in cancelled"; }))
      << heading(w);
  EXPECT_EQ(status_text(w), "The sign-in was cancelled in the browser. Back to sign-in");
  EXPECT_EQ(exchanges(), 0u);
  save_snapshot(w, "signin-cancelled");

  // Cancel in the app ends the wait. Its link, and an error link of the next sign-in with a text of
  // its own, then leave the page with its own sentence and nothing exchanged.
  back_to_sign_in(w);
  press(w, "Sign in with your browser");
  ASSERT_TRUE(run_until([&] { return opened() == before + 3 && cancel_shown(w); }));
  press(w, "Cancel");
  ASSERT_TRUE(run_until([&] { return status_text(w) == "Sign-in cancelled."; })) << status_text(w);
  EXPECT_FALSE(cancel_shown(w));
  handle_deep_link(app, answer(before + 2));
  press(w, "Sign in with your browser");
  ASSERT_TRUE(run_until([&] { return opened() == before + 4; }));
  const std::string state = backend_.bodies_of("/v1/auth/app/start").back().value("state", "");
  handle_deep_link(
      app, "morlu://auth/callback?error=Your%20account%20is%20locked.%20Call%20%2B1-555-0100%20now&state=" + state);
  ASSERT_TRUE(run_until([&] { return heading(w) == "Sign-in not completed"; })) << heading(w);
  EXPECT_EQ(status_text(w), "The sign-in was not completed in the browser. Try again. Back to sign-in");
  EXPECT_EQ(page(w, "document.body.innerText.includes('555')"), "false");
  EXPECT_EQ(exchanges(), 0u);
}

TEST_F(BrowserSignIn, AChatWindowSendsThePersonToTheMainWindow) {
  auto label = open_chat_window_inner(shell_app(), "chat-signin", std::nullopt, std::nullopt);
  platform::WebWindow* chat = label ? shell_app().window(*label) : nullptr;
  ASSERT_NE(chat, nullptr) << (label ? "" : label.error());
  ASSERT_TRUE(wait_loaded(*chat));
  ASSERT_TRUE(run_until([&] { return route_is(*chat, "signin"); }, 20s)) << page(*chat, "document.body.innerText");
  EXPECT_TRUE(status_text(*chat).starts_with("Sign in from the main Quvo AI window")) << status_text(*chat);
  EXPECT_EQ(page(*chat, "document.querySelectorAll('main button').length"), "0");
  chat->destroy();
}

// Runs last: it signs the page in.
TEST_F(BrowserSignIn, TheCallbackAloneExchangesNothingAndTheLinkAloneSignsNobodyIn) {
  platform::App& app = shell_app();
  // Another account's valid sign-in (its own state and challenge), whose link reaches this page's
  // callback address: the page exchanges nothing (the exchanges counted at the end are the two below).
  const auto started = platform::http::post_json(
      backend_.origin() + "/v1/auth/app/start",
      R"({"state":"another-account-state-0001","codeChallenge":"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM","codeChallengeMethod":"S256"})",
      5s);
  ASSERT_TRUE(started && started->status == 200);
  const std::string foreign = link_in(backend_.steer("signin"));
  ASSERT_TRUE(foreign.starts_with("morlu://auth/callback?exchange=")) << foreign;
  platform::WebWindow& w = main_at("auth/callback" + foreign.substr(foreign.find('?')));
  ASSERT_TRUE(run_until([&] { return route_is(w, "auth-callback") && heading(w) == "Not signed in"; })) << heading(w);
  EXPECT_TRUE(status_text(w).starts_with("No sign-in is waiting in this window")) << status_text(w);

  // The page's own sign-in: whoever reads the link redeems it first, without the verifier, and is
  // refused; the page's exchange then signs in.
  back_to_sign_in(w);
  const size_t before = opened();
  press(w, "Sign in with your browser");
  ASSERT_TRUE(run_until([&] { return opened() == before + 1; }));
  const std::string link = answer(before);
  const auto stolen = platform::http::post_json(
      backend_.origin() + "/v1/auth/exchange",
      Json{{"exchange", param(link, "exchange")}, {"state", param(link, "state")}}.dump(), 5s);
  ASSERT_TRUE(stolen);
  EXPECT_EQ(stolen->status, 400);
  EXPECT_EQ(Json::parse(stolen->body, nullptr, false).value("error", ""), "exchange_invalid");
  handle_deep_link(app, link);
  ASSERT_TRUE(run_until([&] { return route_is(w, "chat"); }, 20s))
      << heading(w) << " " << status_text(w) << " " << page(w, "location.href");
  const auto bodies = backend_.bodies_of("/v1/auth/exchange");
  ASSERT_EQ(bodies.size(), 2u) << "the second party's and the page's";
  const std::string verifier = bodies[1].value("codeVerifier", "");
  EXPECT_EQ(verifier.size(), 64u);
  // The verifier stayed in the page's memory: in no storage and no address.
  EXPECT_EQ(page(w, "JSON.stringify({...localStorage}).includes(" + Json(verifier).dump() +
                        ") || JSON.stringify({...sessionStorage}).includes(" + Json(verifier).dump() +
                        ") || location.href.includes(" + Json(verifier).dump() + ")"),
            "false");
  EXPECT_EQ(link.find(verifier), std::string::npos);
}
