// The command channel end to end: a real page in a real web view calls the host through the bridge.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_bodies.h"
#include "core/command_channel.h"
#include "core/commands.h"
#include "core/state.h"
#include "files/files.h"
#include "platform/base/runtime.h"
#include "platform/bridge/http_fetch.h"
#include "platform/bridge/ipc.h"
#include "shell/windows.h"
#include "support/channel_fixture.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

using test::call;
using test::err;
using test::invoke;
using test::ok;
using test::open_window;
using test::run_until;

// Thin accessors for the app and the shared state that the channel fixture provides. Every test
// below calls state() before it opens any window.
platform::App& app() { return test::channel_app(); }
std::shared_ptr<AppState> state() { return test::channel_state(); }

// Events sent to the main page before it is ready are held, delivered once in emit order after its
// first window_ready, and followed by a node-status snapshot.
TEST(Channel, HeldEventsReachTheMainPageAfterItsWindowReadyInOrderAndOnce) {
  state();
  // No main window is open yet. The assertion at 45 shows that both emits are queued in
  // held_events rather than lost.
  emit_to_main(app(), "held-a", 1);
  emit_to_main(app(), "held-b", Json{{"x", 2}});
  ASSERT_EQ(state()->held_events.copy().size(), 2u);

  auto* main = open_window("main");
  // Listeners for all four names are registered before window_ready is invoked, so nothing
  // delivered during the ready call can slip past the page.
  const std::string listen =
      "window.__events = []; const b = window.__quvoBridge;"
      "for (const n of ['held-a', 'held-b', 'node-status', 'live']) b.listen(n, p => window.__events.push([n, p]));";
  EXPECT_EQ(Json::parse(call(*main, listen + "await b.invoke('window_ready', {}); return 1;")), ok(1));
  // Reads the page's array afresh on each call, so run_until sees events as they arrive.
  auto events = [&] { return Json::parse(call(*main, "return window.__events;")).at("ok"); };
  // Three entries are expected at this point: the two held events and the status that window_ready
  // adds.
  run_until([&] { return events().size() >= 3; });
  // The node-status payload a fresh state reports: unpaired, unreachable, not connected, with no
  // approvals and no link.
  const Json snapshot = {{"helper", "unpaired"}, {"paired", false},         {"reachable", false}, {"status", nullptr},
                         {"approvals", 0},       {"tray", "not_connected"}, {"revoked", false},   {"link", nullptr}};
  const Json a = Json::array({"held-a", 1}), b = Json::array({"held-b", Json{{"x", 2}}});
  const Json status = Json::array({"node-status", snapshot});
  // The held events arrive in the order they were emitted, and the status comes after them.
  EXPECT_EQ(events(), Json::array({a, b, status}));
  EXPECT_TRUE(state()->main_ready);
  // The queue is empty after delivery, which is why a later window_ready cannot replay the held
  // events.
  EXPECT_TRUE(state()->held_events.copy().empty());

  // Now events go straight through; a second window_ready repeats only the status.
  emit_to_main(app(), "live", "now");
  EXPECT_EQ(invoke(*main, "window_ready"), ok(nullptr));
  run_until([&] { return events().size() >= 5; });
  // Pumps the main loop a further 20 times after the count is reached, so a duplicate delivery
  // would show up before the comparison at 67.
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  // The live event comes through directly, the second ready adds only another status, and neither
  // held event appears a second time.
  EXPECT_EQ(events(), Json::array({a, b, status, Json::array({"live", "now"}), status}));
}

// A table of calls from windows with different labels. Each expects either a value or the exact
// refusal text.
TEST(Channel, GrantedCallsResolveAndOthersAreRefusedWithTheExactText) {
  state();
  auto* main = open_window("main");
  auto* chat = open_window("win-7");
  auto* approval = open_window("approval", "index.html#approval");
  auto* stray = open_window("stray");
  // One call: the window it comes from, the command name, its JSON arguments, and the ok or err
  // answer expected.
  struct Case {
    platform::WebWindow* window;
    std::string command;
    Json args;
    Json expected;
  } cases[] = {
      {main, "node_control", {{"action", "start"}}, ok(nullptr)},
      {chat, "node_control", {{"action", "Start"}}, err("unknown action")},
      {main, "automation_result", Json::object(),
       err("invalid args `text` for command `automation_result`: command automation_result missing required key text")},
      {main, "open_external", {{"url", "javascript:alert(1)"}}, err("That kind of link can't be opened from here.")},
      {main, "open_external", {{"url", "example.com"}}, err("not a link")},
      {approval, "window_ready", Json::object(), err("Command window_ready not allowed by ACL")},
      {approval, "plugin:http|fetch", Json::object(), err("Command plugin:http|fetch not allowed by ACL")},
      {stray, "app_info", Json::object(), err("Command app_info not allowed by ACL")},
      {stray, "plugin:event|listen", {{"event", "x"}}, err("Command plugin:event|listen not allowed by ACL")},
      {main, "App_Info", Json::object(), err("Command App_Info not allowed by ACL")},
      {main, "computer_request_access", {{"pane", nullptr}}, ok(nullptr)},
      {chat, "windows_reopen", {{"on", nullptr}}, ok(true)},
      {main,
       "secret_get",
       {{"key", 5}},
       err("invalid args `key` for command `secret_get`: invalid type: integer `5`, expected a string")},
  };
  // On a mismatch the window label and command are printed, so a failing row can be identified.
  for (const auto& c : cases)
    EXPECT_EQ(invoke(*c.window, c.command, c.args), c.expected) << c.window->label() << " " << c.command;
}

// The ipc scheme refuses a request that lacks the invocation token, and also a request from
// another page that carries the real token. Each kind of refusal is counted separately.
TEST(Channel, RequestsWithoutTheTokenOrFromAnotherOriginReachNothing) {
  state();
  auto* main = open_window("main");
  // Counters are read before each attempt and compared as a difference, because other tests may
  // already have raised them.
  const auto token_refusals = platform::ipc_stats().refused_token.load();
  // A direct POST to the ipc scheme with no token header. The page gets an error, not a status.
  const std::string bare =
      "const r = await fetch('ipc://localhost/node_control', {method: 'POST', headers: {'content-type': "
      "'application/json'}, body: '{\"action\":\"start\"}'}); return r.status;";
  Json answer = Json::parse(call(*main, bare));
  EXPECT_TRUE(answer.contains("err")) << answer;  // unreadable: no CORS grant on a refusal
  // Exactly one token refusal is added by this request.
  EXPECT_EQ(platform::ipc_stats().refused_token.load(), token_refusals + 1);

  // A page of another origin that somehow holds the token is refused all the same. The windows never
  // leave the embedded origin, so it is a bare view of the same web context.
  WebKitWebView* other = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app().web_context(), nullptr)));
  webkit_web_view_load_uri(other, "about:blank");
  // Waits for about:blank to finish loading before any script runs in the view.
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(other); }));
  const auto origin_refusals = platform::ipc_stats().refused_origin.load();
  // The real token is inserted through Json::dump so that it becomes a quoted JS string literal.
  const std::string forged =
      "const r = await fetch('ipc://localhost/node_control', {method: 'POST', headers: "
      "{'x-quvo-token': " +
      Json(platform::invocation_token()).dump() + "}, body: '{}'}); return r.status;";
  answer = Json::parse(call(other, forged));
  EXPECT_TRUE(answer.contains("err")) << answer;
  // This request is counted as an origin refusal, not a token refusal, so the origin check rejects
  // it even though the token is valid.
  EXPECT_EQ(platform::ipc_stats().refused_origin.load(), origin_refusals + 1);
  // The bridge object is never injected into this view.
  EXPECT_EQ(Json::parse(call(other, "return typeof window.__quvoBridge;")), ok("undefined"));
  g_object_unref(other);
}

// A body of several pieces streams into a real save target; a refused call stops its pieces.
TEST(Channel, RawBytesStreamToTheChosenSaveTarget) {
  // A raw byte body of several pieces is written to a target recorded as chosen. A repeat save to
  // that target is refused, and a JSON argument read from bytes is refused.
  state();
  auto* main = open_window("main");
  const std::filesystem::path dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "saves";
  std::filesystem::create_directories(dir);
  // The file name contains a space and a non-ASCII letter. It reaches the host through
  // encodeURIComponent in the x-save-path header, so decoding has to round-trip both.
  const std::filesystem::path target = dir / "target ü.bin";
  record_save_target(target);
  // 3 << 20 is 3,145,728, and adding 5 gives 3,145,733 bytes.
  const std::size_t size = (3u << 20) + 5;  // four pieces
  // Each byte is (i * 7 + 3) & 255. For example, byte 0 is 3, byte 1 is 10, and byte 37 is 262 &
  // 255 = 6. Any shifted or dropped piece therefore breaks the pattern.
  const std::string save = "const bytes = new Uint8Array(" + std::to_string(size) +
                           "); for (let i = 0; i < bytes.length; i++) "
                           "bytes[i] = (i * 7 + 3) & 255; return await window.__quvoBridge.invoke('save_file', bytes, "
                           "{'x-save-path': encodeURIComponent(" +
                           Json(target.string()).dump() + ")});";
  EXPECT_EQ(test::call_json(*main, save), ok(true));
  std::ifstream in(target, std::ios::binary);
  // Reads the whole file back as bytes, for the length check and the byte-by-byte check that
  // follow.
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(written.size(), size);
  bool intact = true;
  for (std::size_t i = 0; i < written.size(); ++i)
    intact = intact && static_cast<unsigned char>(written[i]) == ((i * 7 + 3) & 255);
  EXPECT_TRUE(intact);
  // The same script run again is refused with the save-dialog text. A recorded target therefore
  // serves one save.
  EXPECT_EQ(test::call_json(*main, save), err("That location was not chosen in the save dialog."));
  // A JSON argument read from a bytes payload is refused before the body runs.
  EXPECT_EQ(Json::parse(call(*main, "return await window.__quvoBridge.invoke('open_external', new Uint8Array([1]));")),
            err("invalid args `url` for command `open_external`: command open_external expected a value for key "
                "url but the IPC call used a bytes payload"));
}

std::atomic<bool> g_slow_running{false};
// Blocks whichever thread runs it for 1.5 s and then replies "slow". The flag is true only while
// it sleeps.
Outcome slow_body(Invocation&) {
  g_slow_running = true;
  std::this_thread::sleep_for(1500ms);
  g_slow_running = false;
  return Reply{"slow"};
}

// A body that blocks for 1.5 s must not hold up a later call that the host answers in the
// meantime.
TEST(Channel, ASlowBlockingBodyDoesNotDelayAMainThreadCall) {
  state();
  auto* main = open_window("main");
  // The previous body is kept so it can be restored at 181. EXPECT failures do not abort the test,
  // so the restore always runs.
  Body previous = replace_body_for_tests("computer_stop", slow_body);
  // The slow call starts first. After 100 ms it is surely in flight, and then node_control is
  // awaited. fastFirst is true only if node_control resolved while the slow call was still
  // pending.
  const std::string script =
      "const b = window.__quvoBridge; let slowDone = false;"
      "const slow = b.invoke('computer_stop', {}).then(v => { slowDone = true; return v; });"
      "await new Promise(r => setTimeout(r, 100));"
      "await b.invoke('node_control', {action: 'stop'});"
      "const fastFirst = !slowDone; return [fastFirst, await slow];";
  // The fast call finishes first, and the slow call still resolves to its own reply.
  EXPECT_EQ(Json::parse(call(*main, script)), ok(Json::array({true, "slow"})));
  replace_body_for_tests("computer_stop", previous);
}

// Events a page emits stay on that page, a host emit reaches app windows, and a reload drops a
// page's listener registrations.
TEST(Channel, PageEventsReachOnlyTheirOwnPageAndListenersEndOnReload) {
  state();
  auto* main = open_window("main");
  auto* chat = open_window("win-3");
  const std::string listen =
      "window.__got = []; await window.__quvoBridge.listen('ping', p => window.__got.push(p)); return 1;";
  ASSERT_EQ(Json::parse(call(*main, listen)), ok(1));
  ASSERT_EQ(Json::parse(call(*chat, listen)), ok(1));
  // The chat page emits once plainly and once aimed at main.
  EXPECT_EQ(Json::parse(call(*chat,
                             "await window.__quvoBridge.emit('ping', 'from chat'); "
                             "await window.__quvoBridge.emitTo('main', 'ping', 'to main'); return 1;")),
            ok(1));
  // Gives both deliveries 50 main-loop turns to arrive before anything is checked.
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(Json::parse(call(*chat, "return window.__got;")), ok(Json::array({"from chat"})));
  // Main's list stays empty. Neither page emit reached it, including the one aimed at main.
  EXPECT_EQ(Json::parse(call(*main, "return window.__got;")), ok(Json::array()));

  emit_to_app_windows(app(), "ping", "host");
  // Waits until the host's own emit has reached main.
  run_until([&] { return Json::parse(call(*main, "return window.__got.length;")) == ok(1); });
  EXPECT_EQ(Json::parse(call(*main, "return window.__got;")), ok(Json::array({"host"})));
  EXPECT_TRUE(platform::page_listens(chat->web_view(), "ping"));
  webkit_web_view_reload(chat->web_view());
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(chat->web_view()); }));
  // After the reload the host no longer records chat as listening to "ping".
  EXPECT_FALSE(platform::page_listens(chat->web_view(), "ping"));
}

// What a hostile or broken page may send straight to the channel, with the real token: each is
// refused with a clear answer before anything copies, parses or buffers it, and the host lives on.
TEST(Channel, HostileBodiesAreRefusedBeforeTheyAreCopied) {
  // Each raw body is posted with the real token. Limits are checked at their exact edges: depth,
  // members per object, members per call, and total size. The host must still answer a normal call
  // at the end.
  state();
  auto* main = open_window("main");
  // A JS expression, built in the page rather than in C++, for 100,000 '[' followed by 100,000
  // ']'.
  const std::string deep = "'['.repeat(100000) + ']'.repeat(100000)";
  // The expected answer bodies are JSON text, so each limit message is compared in its dumped,
  // quoted form.
  const std::string too_deep = Json(std::string(platform::kTooDeepText)).dump();
  const std::string too_wide = Json(std::string(platform::kTooWideText)).dump();
  const std::string too_many = Json(std::string(platform::kTooManyMembersText)).dump();
  // An event whose payload is `n` objects of `members` members each; the call holds n * members + 2.
  auto objects = [](int n, int members) {
    return "'{\"event\":\"x\",\"payload\":[' + Array(" + std::to_string(n) +
           ").fill('{' + Array.from({length: " + std::to_string(members) +
           "}, (_, i) => '\"k' + i + '\":0').join() + '}').join() + ']}'";
  };
  struct Case {
    const char* what;
    std::string command, body_js;
    Json expected;  // [status, answer text]
    // JSON unless a case says otherwise. The last two cases send octet-stream.
    std::string type = "application/json";
  } cases[] = {
      {"an event nested 10^5 deep", "plugin:event|emit", "'{\"event\":\"x\",\"payload\":' + " + deep + " + '}'",
       Json::array({400, too_deep})},
      {"approval rows nested 10^5 deep", "native_approve", "'{\"title\":\"t\",\"rows\":' + " + deep + " + '}'",
       Json::array({400, too_deep})},
      {"a server choice 40,000 objects deep", "server_choose",
       "'{\"server\":'.repeat(40000) + '{}' + '}'.repeat(40000)", Json::array({400, too_deep})},
      {"an event exactly at the depth limit", "plugin:event|emit",
       "'{\"event\":\"x\",\"payload\":' + '['.repeat(127) + ']'.repeat(127) + '}'", Json::array({200, "null"})},
      {"an event of 200,000 members", "plugin:event|emit",
       "'{\"event\":\"x\",\"payload\":{' + Array.from({length: 200000}, (_, i) => '\"k' + i + '\":0').join() + '}}'",
       Json::array({400, too_wide})},
      {"arguments with one member past the limit", "copy_text",
       "'{\"text\":\"t\",' + Array.from({length: 1000}, (_, i) => '\"k' + i + '\":{}').join() + '}'",
       Json::array({400, too_wide})},
      {"an event whose payload has exactly 1000 members", "plugin:event|emit",
       "'{\"event\":\"x\",\"payload\":{' + Array.from({length: 1000}, (_, i) => '\"k' + i + '\":\"a:b\"').join() + "
       "'}}'",
       Json::array({200, "null"})},
      {"10,000 members in all, in 9,998 small objects", "plugin:event|emit", objects(9998, 1),
       Json::array({200, "null"})},
      {"10,001 members in all, in 9,999 small objects", "plugin:event|emit", objects(9999, 1),
       Json::array({400, too_many})},
      {"3,610 objects of 1,000 members (32.5 MB)", "plugin:event|emit", objects(3610, 1000),
       Json::array({400, too_many})},
      {"a JSON body past 32 MB", "copy_text", "'{\"text\":\"' + 'x'.repeat(33 << 20) + '\"}'",
       Json::array({400, Json(std::string(platform::kJsonTooLargeText)).dump()})},
      {"a large JSON body within the limit", "plugin:event|emit",
       "'{\"event\":\"x\",\"payload\":\"' + 'x'.repeat(3 << 20) + '\"}'", Json::array({200, "null"})},
      {"raw bytes without their length", "save_file", "new Uint8Array(4)",
       Json::array({400, "\"A raw body needs its length.\""}), "application/octet-stream"},
      {"a piece of no open body", ".piece", "new Uint8Array(4)", Json::array({400, "\"That body is no longer read.\""}),
       "application/octet-stream"},
  };
  // Each body is posted as is through raw_post_script and compared as [status, text].
  for (const auto& c : cases)
    EXPECT_EQ(test::call_json(*main, test::raw_post_script(c.command, c.body_js, c.type)), ok(c.expected)) << c.what;
  // The host still answers a normal call after every hostile body.
  EXPECT_EQ(invoke(*main, "node_control", {{"action", "start"}}), ok(nullptr));
}

}  // namespace
}  // namespace quvo

namespace quvo {
namespace {

// Throws a message with a newline and a quote, so the test can check that both are escaped in the
// failure text.
Outcome faulty_body(Invocation&) { throw std::runtime_error("boom\nline \"two\""); }

// When a body throws, computer_stop rejects with a "task N panicked" text. The other three
// commands answer fixed fallbacks instead.
TEST(Channel, AJobThatFaultsRejectsWithItsFailureTextOrAnswersTheRowsFallback) {
  state();
  auto* main = open_window("main");
  struct Case {
    const char* command;
    Json expected;  // null: the job's failure text
  } cases[] = {{"computer_stop", nullptr},
               {"runner_status", ok(nullptr)},
               {"computer_full_access_get", ok(false)},
               {"computer_state", ok(cmd::default_computer_state())}};
  for (const auto& c : cases) {
    // The body is restored right after the invoke and before any ASSERT, so a failed assertion
    // cannot leave the throwing body in place for later tests.
    Body previous = replace_body_for_tests(c.command, faulty_body);
    Json answer = invoke(*main, c.command);
    replace_body_for_tests(c.command, previous);
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer, c.expected) << c.command;
      continue;
    }
    ASSERT_TRUE(answer.contains("err")) << answer;
    const std::string text = answer["err"];
    // The expected form is "task <number> panicked with message <quoted text>". The number starts
    // at offset 5, and stoull stops at the space that follows it.
    EXPECT_TRUE(text.starts_with("task ")) << text;
    // Inside the quotes the newline appears as \n and the quotes as \", so the message stays on
    // one line.
    EXPECT_TRUE(text.ends_with(" panicked with message \"boom\\nline \\\"two\\\"\"")) << text;
    EXPECT_GT(std::stoull(text.substr(5)), 0u) << text;
  }
}

}  // namespace
}  // namespace quvo

#include "shell/app_menu.h"

namespace quvo {
namespace {

// Returns the window's menu bar only when the window's child is a box whose first child is a
// GtkMenuBar. Otherwise it returns null. g_list_free frees the list only, not the widgets in it.
GtkWidget* menu_bar_of(platform::WebWindow& w) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(w.gtk_window()));
  if (!GTK_IS_BOX(child)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
  GtkWidget* first = kids ? GTK_WIDGET(kids->data) : nullptr;
  g_list_free(kids);
  return first && GTK_IS_MENU_BAR(first) ? first : nullptr;
}

// The menu bar appears in main and in windows opened after it is built, but not in quickask. Both
// a clicked item and a named action reach the one registered callback.
TEST(Channel, TheMenuBarShowsInAppWindowsAndItsActionsReachOneCallback) {
  state();
  auto* main = open_window("main");
  auto* quickask = open_window("quickask", "index.html#quickask");
  std::vector<std::string> chosen;
  ASSERT_TRUE(build_app_menu(app()));
  on_menu_event(app(), [&](platform::App&, const std::string& id) { chosen.push_back(id); });
  auto* later = open_window("win-12");
  GtkWidget* bar = menu_bar_of(*main);
  ASSERT_TRUE(bar);
  EXPECT_TRUE(menu_bar_of(*later));
  EXPECT_FALSE(menu_bar_of(*quickask));
  // The page still answers beneath the menu bar.
  EXPECT_EQ(invoke(*later, "node_control", {{"action", "restart"}}), ok(nullptr));

  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  // There are seven top-level menus, and Help is the last of them.
  ASSERT_EQ(g_list_length(tops), 7u);
  GtkWidget* help = GTK_WIDGET(g_list_last(tops)->data);
  // The standard items carry the program's name, not the executable's.
  std::vector<std::string> first;
  // The first top-level menu's items. Items with no label, such as separators, are skipped at 341.
  GList* product = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops->data))));
  for (GList* i = product; i; i = i->next)
    if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) first.emplace_back(label);
  g_list_free(product);
  g_list_free(tops);
  EXPECT_STREQ(g_get_application_name(), "Quvo AI");
  EXPECT_NE(std::find(first.begin(), first.end(), "Hide Quvo AI"), first.end()) << testing::PrintToString(first);

  // "Help" > "Open the log folder", then the tray's way in.
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(help)), "Help");
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(help))));
  // Activates the first item under Help. The expected list at 353 shows that it reports "logs".
  gtk_menu_item_activate(GTK_MENU_ITEM(items->data));
  g_list_free(items);
  // Triggers the "open" action directly, as the tray does, without going through a menu widget.
  platform::activate_menu_action(app(), "open");
  // Both paths reached the same callback, in the order they were triggered.
  EXPECT_EQ(chosen, (std::vector<std::string>{"logs", "open"}));
}

}  // namespace
}  // namespace quvo

#include "unit/http_server.h"

namespace quvo {
namespace {

// The bridge's fetch goes through the host: allowed only to the scoped origin, refused to
// quickask, and with the method checked before anything is sent.
TEST(Channel, FetchGoesThroughTheHostWithinTheWindowsScopes) {
  state();
  auto* main = open_window("main");
  auto* quickask = open_window("quickask", "index.html#quickask");
  // Every request is answered with status 201, a JSON body and an X-Kind header, so all three can
  // be checked at the page.
  TestServer server([](TestServer&, int fd) { TestServer::respond(fd, 201, R"({"pong":true})", "X-Kind: test\r\n"); });
  // The port is the text after the last colon of the server's origin.
  const std::string port = server.origin().substr(server.origin().rfind(':') + 1);
  const std::string fetch_ok = "const r = await window.__quvoBridge.fetch('" + server.origin() +
                               "/ping?x=1', {method: 'POST', body: 'hello', headers: {'x-a': 'b'}});"
                               "return [r.status, r.headers.get('x-kind'), await r.json()];";
  EXPECT_EQ(Json::parse(call(*main, fetch_ok)), ok(Json::array({201, "test", Json{{"pong", true}}})));
  // The request line, including the query, and the body both reached the server.
  EXPECT_NE(server.request().find("POST /ping?x=1 HTTP/1.1"), std::string::npos) << server.request();
  EXPECT_NE(server.request().find("hello"), std::string::npos);

  // Another loopback host, https on the same port, and a file URL are all refused. The scope
  // therefore matches scheme, host and port.
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.2:" + port + "/",
                                                         "https://127.0.0.1:" + port + "/", "file:///etc/passwd"}) {
    EXPECT_EQ(Json::parse(call(*main, "return await window.__quvoBridge.fetch('" + url + "');")),
              err("url not allowed on the configured scope: " + url));
  }
  EXPECT_EQ(Json::parse(call(*quickask, "return await window.__quvoBridge.fetch('" + server.origin() + "/');")),
            err("Command plugin:http|fetch not allowed by ACL"));

  // A method is one token: nothing in it can end the request line or add a header.
  const std::string before = server.request();
  // The methods tested are a CRLF header injection, a bare LF, an inner space and a non-ASCII
  // letter.
  for (const char* method : {"GET / HTTP/1.1\r\nX-Forged: 1\r\nX:", "GET\nX-Forged: 1", "PO ST", "G\u00c9T"}) {
    EXPECT_EQ(Json::parse(call(*main, "return await window.__quvoBridge.fetch('" + server.origin() +
                                          "/m', {method: " + Json(method).dump() + "});")),
              err(platform::kBadMethodText))
        << method;
  }
  EXPECT_EQ(server.request(), before);
  EXPECT_EQ(Json::parse(call(*main, "return (await window.__quvoBridge.fetch('" + server.origin() +
                                        "/m', {method: 'patch'})).status;")),
            ok(201));
  EXPECT_NE(server.request().find("PATCH /m HTTP/1.1"), std::string::npos) << server.request();
}

// A server that never ends its answer: the host stays a little ahead of the page's reads and no
// further, and the transfer ends when the page lets the body go.
TEST(Channel, AFetchBodyIsReadAheadOnlyAsFarAsThePageReads) {
  // A server that streams without end must not be read much further ahead than the page reads, and
  // cancelling the page's reader must stop the transfer.
  state();
  auto* main = open_window("main");
  std::atomic<std::uint64_t> sent{0};
  // Sends headers and then 64 KiB blocks until 1 GiB has gone or a send fails. MSG_NOSIGNAL makes
  // a closed peer show up as an error rather than SIGPIPE.
  TestServer server([&](TestServer&, int fd) {
    TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    const std::string block(64 << 10, 'z');
    while (sent < (1ull << 30)) {
      const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::uint64_t>(n);
    }
  });
  // Reads one chunk, then idles 1.5 s with the reader kept on window. Any growth in sent during
  // that time is read-ahead.
  const std::string read_some = "const r = await window.__quvoBridge.fetch('" + server.origin() +
                                "/endless');"
                                "window.__reader = r.body.getReader(); const first = await window.__reader.read();"
                                "await new Promise(res => setTimeout(res, 1500)); return first.value.length > 0;";
  EXPECT_EQ(test::call_json(*main, read_some), ok(true));
  // Well under the 1 GiB the server would send if nothing held it back.
  EXPECT_LT(sent.load(), 32ull << 20);  // 4 MB ahead, plus what the sockets hold
  const auto before = sent.load();
  EXPECT_EQ(test::call_json(*main, "await window.__reader.cancel(); return 1;"), ok(1));
  // The predicate is never true, so this only pumps the main loop for one second after the cancel.
  run_until([&] { return false; }, 1000ms);
  // Less than 32 MiB more went out after the cancel.
  EXPECT_LT(sent.load() - before, 32ull << 20);
}

// What one window may hold of the fetch commands is bounded: requests made and never sent, and
// responses never read to their end; those left idle past the limit are let go, which makes room.
TEST(Channel, AWindowsUnsentRequestsAndUnreadResponsesAreBounded) {
  // A window can make only kMaxUnsentFetches requests and hold only kMaxOpenFetches unread
  // responses. Idle entries past the idle limit are freed.
  state();
  auto* page = open_window("win-12");
  TestServer server([](TestServer&, int fd) { TestServer::respond(fd, 200, "body"); });
  // Invokes the fetch command directly, which makes a request and returns its numeric rid without
  // sending it.
  const std::string make =
      "return await window.__quvoBridge.invoke('plugin:http|fetch', {clientConfig: "
      "{url: '" +
      server.origin() + "/', method: 'GET'}});";
  std::vector<std::uint64_t> rids;
  for (std::size_t i = 0; i < platform::kMaxUnsentFetches; ++i) {
    const Json rid = test::call_json(*page, make);
    ASSERT_TRUE(rid["ok"].is_number()) << rid;
    rids.push_back(rid["ok"]);
  }
  EXPECT_EQ(test::call_json(*page, make), err(platform::kTooManyUnsentText));
  EXPECT_TRUE(test::call_json(*open_window("main"), make)["ok"].is_number());  // another window has its own room

  // Each sent request's response stays open, unread, up to the bound.
  auto send = [&](const Json& rid) {
    return test::call_json(
        *page, "return await window.__quvoBridge.invoke('plugin:http|fetch_send', {rid: " + rid.dump() + "});");
  };
  std::vector<Json> heads;
  // Sends all but one of the allowed open responses and never reads their bodies. Each send also
  // frees an unsent slot.
  for (std::size_t i = 0; i + 1 < platform::kMaxOpenFetches; ++i) {
    heads.push_back(send(rids[i]));
    ASSERT_EQ(heads.back()["ok"]["status"], 200) << i << heads.back();
  }
  // Making a request succeeds again because sending freed room among the unsent.
  const Json one_more = test::call_json(*page, make);
  ASSERT_TRUE(one_more["ok"].is_number());
  // This send fills the last open slot, so the new request's send at 459 is refused.
  EXPECT_EQ(send(rids.back())["ok"]["status"], 200);
  EXPECT_EQ(send(one_more["ok"]), err(platform::kTooManyOpenText));

  // Past the idle limit, the unread responses and the unsent request are let go.
  platform::set_fetch_idle_limit(std::chrono::milliseconds(300));
  // Retries until a fresh request can be both made and sent, which happens only after idle entries
  // have been let go.
  EXPECT_TRUE(run_until(
      [&] {
        const Json rid = test::call_json(*page, make);
        return rid["ok"].is_number() && send(rid["ok"])["ok"]["status"] == 200;
      },
      20s));
  // The oldest unread response was released, so its rid is no longer known.
  EXPECT_EQ(test::call_json(*page, "return await window.__quvoBridge.invoke('plugin:http|fetch_read_body', {rid: " +
                                       heads.front()["ok"]["rid"].dump() + "});"),
            err("invalid response id"));
  platform::set_fetch_idle_limit(platform::kFetchIdleLimit);
}

// Event names are short and a page listens to a bounded number of them.
TEST(Channel, EventNamesAndListenersAreBounded) {
  // Event names of exactly kMaxEventName characters are accepted and longer ones are refused. A
  // page may listen to at most kMaxListenedEvents distinct names.
  state();
  auto* page = open_window("win-13");
  // The caller defines e in front of this script, so the name is passed as a JSON-quoted literal.
  const std::string listen = "return await window.__quvoBridge.invoke('plugin:event|listen', {event: e});";
  auto listen_to = [&](const std::string& name) {
    return test::call_json(*page, "const e = " + Json(name).dump() + "; " + listen);
  };
  EXPECT_EQ(listen_to(std::string(platform::kMaxEventName, 'e')), ok(nullptr));
  EXPECT_EQ(listen_to(std::string(platform::kMaxEventName + 1, 'e')), err(platform::kEventNameTooLongText));
  // Emit applies the same name-length limit, here to a 1 MiB name.
  EXPECT_EQ(test::call_json(*page, "return await window.__quvoBridge.invoke('plugin:event|emit', {event: 'x'.repeat(" +
                                       std::to_string(1 << 20) + ")});"),
            err(platform::kEventNameTooLongText));
  // Tries kMaxListenedEvents + 5 new names and keeps only the refusals, in order.
  const std::string many = "const got = []; for (let i = 0; i < " + std::to_string(platform::kMaxListenedEvents + 5) +
                           "; i++) got.push(await window.__quvoBridge.invoke('plugin:event|listen', {event: 'n' + i})"
                           ".then(() => 'ok', e => e)); return got.filter(g => g !== 'ok');";
  // One listened name is already there, so five plus one are refused.
  EXPECT_EQ(
      test::call_json(*page, many),
      ok(Json::array({platform::kTooManyEventsText, platform::kTooManyEventsText, platform::kTooManyEventsText,
                      platform::kTooManyEventsText, platform::kTooManyEventsText, platform::kTooManyEventsText})));
  EXPECT_EQ(listen_to("n0"), ok(nullptr));  // listening again to a name it has takes no room
}

}  // namespace
}  // namespace quvo

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/desktop/clipboard.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using test::file_text;

// session_state writes or removes a signed-out marker, and copy_text limits clipboard text to
// 20,000 characters.
TEST(Channel, SessionStateKeepsTheSignedOutMarkerAndCopyTextCutsAtTwentyThousandCharacters) {
  state();
  auto* main = open_window("main");
  const std::filesystem::path data = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "dev.morlu.desktop";
  const std::filesystem::path home = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "node-home";
  std::filesystem::create_directories(home);
  state()->node_home.dir = home;
  EXPECT_EQ(invoke(*main, "session_state", {{"signedIn", true}}), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(data / "signed-out"));
  // Signing out twice still leaves a single "1\n". The marker is rewritten, not appended to.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(invoke(*main, "session_state", {{"signedIn", false}}), ok(nullptr));
  EXPECT_EQ(file_text(data / "signed-out"), "1\n");
  // Signing out also records "signed_out" in the node's stop-reason file.
  EXPECT_NE(file_text(home / "stop-reason.json").find("\"signed_out\""), std::string::npos);
  EXPECT_EQ(invoke(*main, "session_state", {{"signedIn", true}}), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(data / "signed-out"));

  // 25,000 emoji are 50,000 UTF-16 units. The 80,000 bytes checked at 534 are 20,000 emoji at 4
  // UTF-8 bytes each, so the cut counts characters, not UTF-16 units or bytes.
  EXPECT_EQ(Json::parse(call(
                *main, "return await window.__quvoBridge.invoke('copy_text', {text: '\\u{1F600}'.repeat(25000)});")),
            ok(nullptr));
  auto copied = platform::read_clipboard_text();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->size(), 80000u);
  EXPECT_EQ(invoke(*main, "copy_text", {{"text", "short text"}}), ok(nullptr));
  // Text under the limit is copied unchanged.
  EXPECT_EQ(platform::read_clipboard_text(), "short text");
}

}  // namespace
}  // namespace quvo
