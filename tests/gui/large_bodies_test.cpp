// Large raw bodies through the real bridge: handed over by the bridge's web-process part as a socket
// (or, without it, sent in pieces), they reach the command whole and in order; only the calling
// page's bridge can hand one over, and a page that takes its bytes away mid-way fails the call.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "platform/bridge/ipc.h"
#include "platform/bridge/ipc_given.h"
#include "support/channel_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using test::call;
using test::err;
using test::ok;
using test::open_window;
using test::run_until;

constexpr std::size_t kSize = (3u << 20) + 5;  // four pieces

std::filesystem::path chosen_target(const std::string& name) {
  const auto dir = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "saves";
  std::filesystem::create_directories(dir);
  const auto target = dir / name;
  record_save_target(target);
  return target;
}

// A page script that makes `kSize` bytes (i * 7 + 3) and runs `send` with them.
std::string with_bytes(const std::string& send) {
  return "const bytes = new Uint8Array(" + std::to_string(kSize) +
         "); for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + 3) & 255; " + send;
}

bool intact(const std::string& written) {
  if (written.size() != kSize) return false;
  for (std::size_t i = 0; i < written.size(); ++i)
    if (static_cast<unsigned char>(written[i]) != ((i * 7 + 3) & 255)) return false;
  return true;
}

TEST(LargeBodies, ReachTheCommandWholeAndInOrderEitherWay) {
  test::channel_state();
  auto* main = open_window("main");
  EXPECT_EQ(Json::parse(call(*main, "return typeof window.__quvoGive;")), ok("undefined"));
  const std::string token = Json(platform::invocation_token()).dump();
  struct Case {
    const char* name;
    std::string send;  // answers the call's answer, given `bytes` and `path`
    bool given;        // through the web-process part
  } cases[] = {
      {"through the web-process part",
       "return await window.__quvoBridge.invoke('save_file', bytes, {'x-save-path': path});", true},
      // The pieces the bridge sends when the web-process part is not there, sent by hand.
      {"in pieces",
       "const MiB = 1 << 20, id = '0123456789abcdef0123456789abcdef';"
       "const head = (extra) => Object.assign({'content-type': 'application/octet-stream', 'x-quvo-token': " +
           token +
           ", 'x-quvo-stream': id}, extra);"
           "const answer = fetch('ipc://localhost/save_file', {method: 'POST', body: bytes.subarray(0, MiB),"
           "  headers: head({'x-quvo-length': String(bytes.length), 'x-save-path': path})});"
           "for (let at = MiB; at < bytes.length; at += MiB) {"
           "  const r = await fetch('ipc://localhost/.piece', {method: 'POST', body: bytes.subarray(at, at + MiB),"
           "    headers: head({})});"
           "  if (r.status !== 200) break;"
           "}"
           "const r = await answer; return JSON.parse(await r.text());",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = chosen_target(std::string(c.name) + " ü.bin");
    const auto given = platform::ipc_stats().given_taken.load();
    const std::string path = "const path = encodeURIComponent(" + Json(target.string()).dump() + ");";
    EXPECT_EQ(test::call_json(*main, path + with_bytes(c.send)), ok(true));
    EXPECT_TRUE(intact(test::file_text(target)));
    EXPECT_EQ(platform::ipc_stats().given_taken.load(), given + (c.given ? 1 : 0));
  }
}

// A page whose bytes are taken away (transferred elsewhere) once the bridge has handed them over ends
// the body short: the call fails and the file it would have made is not left behind. The bytes are
// far more than a socket holds, so they cannot all be written before they are taken away.
TEST(LargeBodies, APageThatTakesItsBytesAwayFailsTheCall) {
  test::channel_state();
  auto* main = open_window("main");
  const auto target = chosen_target("taken away.bin");
  const std::string send =
      "const bytes = new Uint8Array(64 << 20);"
      "const saved = window.__quvoBridge.invoke('save_file', bytes, {'x-save-path': encodeURIComponent(" +
      Json(target.string()).dump() +
      ")});"
      // The bridge has handed the array over by the time a task runs after this one.
      "setTimeout(() => structuredClone(bytes.buffer, {transfer: [bytes.buffer]}), 0);"
      "return await saved;";
  EXPECT_EQ(test::call_json(*main, send), err("The body is shorter than announced."));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Only the bridge of the calling page can hand a body over: its web-process function is gone before
// page scripts run, the host refuses it without the token, and a ticket serves only the page that
// got it, for the length it was given with.
TEST(LargeBodies, NothingButTheCallingBridgeCanHandThemOver) {
  test::channel_state();
  auto* main = open_window("main");
  WebKitWebView* bare = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", test::channel_app().web_context(), nullptr)));
  platform::serve_parcels(bare);
  webkit_web_view_load_uri(bare, "app://localhost/index.html");
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(bare); }));
  const auto give = [&](const std::string& token) {
    return Json::parse(call(bare, "return await new Promise(r => window.__quvoGive(" + Json(token).dump() +
                                      ", new Uint8Array(2 << 20), (ticket, why) => r(ticket || why)));"));
  };
  const std::string token = platform::invocation_token();
  EXPECT_EQ(give(""), ok("no invocation token"));
  EXPECT_EQ(give(std::string(token.size(), '0')), ok("no invocation token"));
  const Json ticket = give(token);
  ASSERT_EQ(ticket["ok"].get<std::string>().size(), 32u) << ticket;

  // The main page names the bare page's ticket: refused, whatever the length.
  const auto target = chosen_target("not given here.bin");
  for (const char* length : {"2097152", "5"}) {
    const std::string named =
        "const r = await fetch('ipc://localhost/save_file', {method: 'POST', body: new "
        "Uint8Array(0), headers: {'content-type': 'application/octet-stream', 'x-quvo-token': " +
        Json(token).dump() + ", 'x-quvo-length': '" + length + "', 'x-quvo-given': " + ticket["ok"].dump() +
        ", 'x-save-path': encodeURIComponent(" + Json(target.string()).dump() +
        ")}}); return [r.status, JSON.parse(await r.text())];";
    EXPECT_EQ(Json::parse(call(*main, named)), ok(Json::array({400, platform::kGivenNotWaitingText}))) << length;
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  g_object_unref(bare);
}

// The host's side of the tickets: each serves once, only its own page and length, a page holds a few
// at most, and a page that goes away takes its own with it.
TEST(LargeBodies, TicketsServeOnceTheirOwnPageAndAreBounded) {
  platform::GivenBodies bodies;
  auto* one = reinterpret_cast<WebKitWebView*>(0x10);
  auto* other = reinterpret_cast<WebKitWebView*>(0x20);
  const auto socket = [] {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    ::close(ends[1]);
    return platform::UniqueFd(ends[0]);
  };
  std::vector<std::string> tickets;
  for (std::size_t i = 0; i < platform::kMaxWaitingGiven; ++i)
    tickets.push_back(bodies.add(one, socket(), 100).value());
  EXPECT_EQ(bodies.add(one, socket(), 100).error(), platform::kGivenWaitingText);
  ASSERT_TRUE(bodies.add(other, socket(), 100)) << "another page has its own";
  EXPECT_EQ(bodies.take(other, tickets[0], 100).error(), platform::kGivenNotWaitingText);
  EXPECT_EQ(bodies.take(one, tickets[0], 99).error(), platform::kGivenNotWaitingText);
  EXPECT_TRUE(bodies.take(one, tickets[0], 100));
  EXPECT_EQ(bodies.take(one, tickets[0], 100).error(), platform::kGivenNotWaitingText) << "taken once";
  bodies.end_of(one);
  EXPECT_EQ(bodies.take(one, tickets[1], 100).error(), platform::kGivenNotWaitingText);
  EXPECT_TRUE(bodies.add(one, socket(), 100)) << "room again";
}

}  // namespace
}  // namespace quvo
