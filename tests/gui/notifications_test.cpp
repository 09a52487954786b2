// Notifications against a real notification server on the session bus (python-dbusmock's
// notification-daemon template, which records every call and can invoke actions): cut and escaped
// texts, repeats and the chat on screen filtered, a tap that opens the path in the main page, a server
// replaced by one of other capabilities, and a server that hangs costing one short wait and no late
// notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/desktop/notifications.h"
#include "shell/notifications.h"
#include "support/shell_fixture.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::run_until;

constexpr const char* kBus = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

GDBusConnection* bus() {
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

// A method of the mock's control interface.
GVariant* mock(const char* method, GVariant* args, const char* reply, int timeout_ms = 5000) {
  GError* error = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(bus(), kBus, kPath, "org.freedesktop.DBus.Mock", method, args, G_VARIANT_TYPE(reply),
                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  EXPECT_TRUE(out) << method << ": " << (error ? error->message : "");
  if (error) g_error_free(error);
  return out;
}

struct Shown {
  std::string summary, body;
  std::vector<std::string> actions;
};

// Every Notify the server received, in order; a server busy with a call is waited for up to `timeout_ms`.
std::vector<Shown> shown(int timeout_ms = 5000) {
  std::vector<Shown> out;
  GVariant* calls = mock("GetMethodCalls", g_variant_new("(s)", "Notify"), "(a(tav))", timeout_ms);
  if (!calls) return out;
  GVariant* list = g_variant_get_child_value(calls, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* call = g_variant_get_child_value(list, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    auto text = [&](int n) {
      GVariant* boxed = g_variant_get_child_value(args, n);
      GVariant* v = g_variant_get_variant(boxed);
      std::string s = g_variant_get_string(v, nullptr);
      g_variant_unref(v);
      g_variant_unref(boxed);
      return s;
    };
    Shown s{text(3), text(4), {}};
    GVariant* boxed = g_variant_get_child_value(args, 5);
    GVariant* actions = g_variant_get_variant(boxed);
    for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
      GVariant* item = g_variant_get_child_value(actions, a);
      s.actions.emplace_back(g_variant_get_string(item, nullptr));
      g_variant_unref(item);
    }
    g_variant_unref(actions);
    g_variant_unref(boxed);
    out.push_back(std::move(s));
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(list);
  g_variant_unref(calls);
  return out;
}

// The user activates notification number `id` (the mock numbers them from 1).
void activate(uint32_t id) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
  g_variant_builder_add(&args, "v", g_variant_new_string("default"));
  if (GVariant* r = mock("EmitSignal", g_variant_new("(sssav)", "", "ActionInvoked", "us", &args), "()"))
    g_variant_unref(r);
}

bool server_owned() {
  GVariant* r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBus),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned == TRUE;
}

// The mock server of the whole test program; a test may replace it with one of other capabilities.
class MockServer {
 public:
  // `parameters`: the template's JSON parameters, e.g. {"capabilities": "body actions"}.
  static void start(const char* parameters = nullptr) {
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-m"),
                               const_cast<char*>("dbusmock"), const_cast<char*>("--template"),
                               const_cast<char*>("notification_daemon")};
    if (parameters) {
      argv.push_back(const_cast<char*>("--parameters"));
      argv.push_back(const_cast<char*>(parameters));
    }
    argv.push_back(nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &error))
        << (error ? error->message : "");
    ASSERT_TRUE(run_until(server_owned, 20s));
  }
  static void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    ASSERT_TRUE(run_until([] { return !server_owned(); }, 20s));
  }

 private:
  static inline GPid pid_ = 0;
};

class NotificationServer : public test::WindowManager {
 public:
  void SetUp() override {
    test::WindowManager::SetUp();
    MockServer::start();
    register_notification_actions(test::shell_app());
  }
  void TearDown() override {
    MockServer::stop();
    test::WindowManager::TearDown();
  }
};

TEST(Notifications, TextsAreCutAndEscapedAndRepeatsShownOnce) {
  platform::App& app = test::shell_app();
  const std::string title(150, 't');
  const std::string body = "<b>Tom & Jerry</b>" + std::string(482, 'b');  // 500 characters
  ASSERT_TRUE(notify(app, title, body, std::nullopt, "/app/chat/1"));
  ASSERT_TRUE(notify(app, title, body, std::nullopt, std::nullopt)) << "a repeat answers null";
  ASSERT_TRUE(notify(app, title, "other", std::nullopt, std::nullopt));
  ASSERT_TRUE(notify(app, "Only a title", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(notify(app, "Only a title", std::string(), std::nullopt, std::nullopt)) << "empty body = no body";
  const auto calls = shown();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].summary, std::string(120, 't'));
  // The server renders markup in bodies: the 400 kept characters arrive escaped.
  EXPECT_EQ(calls[0].body, "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;" + std::string(382, 'b'));
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"default", "Open"}));
  EXPECT_EQ(calls[1].body, "other");
  EXPECT_EQ(calls[2].summary, "Only a title");
  EXPECT_EQ(calls[2].body, "");
}

TEST(Notifications, ATapOpensTheAttachedPathInTheMainPageOnceItIsReady) {
  platform::App& app = test::shell_app();
  ASSERT_TRUE(notify(app, "Invoice paid", "tap me", std::nullopt, "/app/payments?id=4"));
  ASSERT_TRUE(notify(app, "No path", "tap me", std::nullopt, "/apps/elsewhere"));
  const uint32_t with_path = static_cast<uint32_t>(shown().size()) - 1, without = with_path + 1;
  activate(without);
  activate(with_path);
  ASSERT_TRUE(run_until([&] { return app.window("main") != nullptr; }, 10s)) << "the tap shows the main window";
  platform::WebWindow& main = test::main_window();
  test::record(main, {"notice-open"});
  EXPECT_EQ(test::call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  ASSERT_TRUE(run_until([&] { return !test::recorded(main).empty(); }));
  test::pump(300ms);
  EXPECT_EQ(test::recorded_named(main, "notice-open"), Json::array({"/app/payments?id=4"}));
}

TEST(Notifications, NothingIsShownAboutTheChatInTheFocusedWindow) {
  platform::App& app = test::shell_app();
  platform::WebWindow& main = test::main_window();
  auto label = open_chat_window(app, main, "c1", "helper");
  ASSERT_TRUE(label);
  platform::WebWindow* chat = app.window(*label);
  ASSERT_TRUE(chat && run_until([&] { return chat->has_focus(); }, 10s));
  const std::size_t before = shown().size();
  ASSERT_TRUE(notify(app, "From c1", "hi", std::string("c1"), std::nullopt));
  ASSERT_TRUE(notify(app, "From c2", "hi", std::string("c2"), std::nullopt));
  EXPECT_EQ(shown().size(), before + 1);
  focus_window(main);
  ASSERT_TRUE(run_until([&] { return main.has_focus(); }, 10s));
  ASSERT_TRUE(notify(app, "From c1", "hi", std::string("c1"), std::nullopt)) << "still held back as a repeat";
  ASSERT_TRUE(notify(app, "From c1 again", "hi", std::string("c1"), std::nullopt));
  EXPECT_EQ(shown().size(), before + 2);
  EXPECT_EQ(shown().back().summary, "From c1 again");
  chat->close();
}

// A server that comes in place of another gets the form its own capabilities ask for, and a tap on a
// new notification opens only that one's path, though the new server numbers notifications afresh.
TEST(Notifications, AReplacedServerGetsItsOwnFormAndOnlyItsOwnTaps) {
  platform::App& app = test::shell_app();
  platform::WebWindow& main = test::main_window();
  EXPECT_EQ(test::call(main, "return await window.__quvoBridge.invoke('window_ready', {});"), nullptr);
  if (test::call(main, "return window.__events === undefined;") == Json(true)) test::record(main, {"notice-open"});
  ASSERT_TRUE(notify(app, "Old server", "<i>1</i>", std::nullopt, "/app/old"));
  EXPECT_EQ(shown().back().body, "&lt;i&gt;1&lt;/i&gt;");

  MockServer::stop();
  MockServer::start(R"({"capabilities": "body actions"})");
  ASSERT_TRUE(
      notify(app, std::string("New\0server", 10), std::string("<i>2</i>\0after", 14), std::nullopt, "/app/new"));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].summary, "New\xEF\xBF\xBDserver") << "a NUL does not cut the title short";
  EXPECT_EQ(shown()[0].body,
            "<i>2</i>\xEF\xBF\xBD"
            "after")
      << "this server shows bodies as plain text";

  ASSERT_EQ(test::call(main, "window.__events.length = 0; return 1;"), 1);
  activate(1);
  ASSERT_TRUE(run_until([&] { return !test::recorded(main).empty(); }));
  // Both taps of an old notification would have arrived together with this one.
  test::pump(300ms);
  EXPECT_EQ(test::recorded_named(main, "notice-open"), Json::array({"/app/new"}));
}

// Runs last: it replaces the server's Notify. The server holds each notification whose title says
// "hung" until the test lets it go, and the clock that ages waiting notifications is the test's own.
TEST(Notifications, AServerThatHangsCostsOneShortWaitAndNothingArrivesLate) {
  platform::App& app = test::shell_app();
  const std::filesystem::path release = std::filesystem::path(std::getenv("QUVO_TEST_ROOT")) / "release-notify";
  const std::string code = "import os, time\nif 'hung' in args[3]:\n    while not os.path.exists(" +
                           Json(release.string()).dump() + "): time.sleep(0.01)\nret = 1";
  if (GVariant* r = mock("AddMethod", g_variant_new("(sssss)", "", "Notify", "susssasa{sv}i", "u", code.c_str()), "()"))
    g_variant_unref(r);
  std::atomic<int> ahead{0};  // seconds the notifications' clock runs ahead
  platform::set_notification_clock([&] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead); });
  const std::size_t before = shown().size();

  // Each call answers while the server still holds the first: the first after its short wait, the
  // others at once, though one of them would wait an hour for an answer.
  EXPECT_TRUE(notify(app, "first while hung", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(platform::show_notification({"second while hung"}, std::chrono::hours(1)));
  EXPECT_TRUE(notify(app, "third while hung", std::nullopt, std::nullopt, std::nullopt));

  // The server answers again when, by the notifications' clock, the others have waited more than 10 s
  // behind it: they are old news, dropped and not shown late. A newer notification comes after them
  // in line, so once it is there they are done.
  ahead = 11;
  std::ofstream(release) << "go";
  EXPECT_TRUE(notify(app, "fresh", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(run_until([&] { return !shown().empty() && shown().back().summary == "fresh"; }, 30s));
  std::vector<std::string> titles;
  for (std::size_t i = before; i < shown().size(); ++i) titles.push_back(shown()[i].summary);
  EXPECT_EQ(titles, (std::vector<std::string>{"first while hung", "fresh"}));
  platform::set_notification_clock(std::chrono::steady_clock::now);
}

}  // namespace
}  // namespace quvo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quvo::NotificationServer);
  return RUN_ALL_TESTS();
}
