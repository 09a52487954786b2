// The fetch commands against servers that never finish and pages that keep what they asked for:
// every transfer ends on its own, what a page leaves behind is let go on a timer, and what all
// windows together hold is bounded, however many windows there are.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/bridge/http_fetch.h"
#include "support/channel_fixture.h"
#include "support/trickle_server.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;

using test::call_json;
using test::err;
using test::ok;
using test::open_window;
using test::run_until;
using test::TrickleServer;

// A byte every 50 ms: well above the one byte a second below which a transfer counts as stalled.
constexpr auto kTrickle = 50ms;

// The limits a case sets, restored when it ends.
struct Limits {
  std::chrono::milliseconds idle = platform::kFetchIdleLimit;
  std::chrono::milliseconds transfer = platform::kFetchTransferLimit;
};

class FetchBounds : public ::testing::Test {
 protected:
  void set(const Limits& limits) {
    platform::set_fetch_idle_limit(limits.idle);
    platform::set_fetch_transfer_limit(limits.transfer);
  }
  void TearDown() override { set({}); }

  // Waits until the host holds no transfer, response or request: what the last case left is let go.
  static bool host_is_clear() {
    return run_until([] {
      const auto load = platform::fetch_load();
      return load.unsent == 0 && load.open == 0 && load.running == 0 && load.request_bytes == 0;
    });
  }
};

std::string make_and_send(const std::string& url) {
  return "const b = window.__quvoBridge;"
         "const rid = await b.invoke('plugin:http|fetch', {clientConfig: {url: " +
         Json(url).dump() +
         ", method: 'GET'}});"
         "return await b.invoke('plugin:http|fetch_send', {rid}).then(h => h.status, e => e);";
}

TEST_F(FetchBounds, TransfersThatTrickleOrLieUnreadEndOnTheirOwn) {
  auto* page = open_window("win-1");
  struct Case {
    const char* what;
    TrickleServer::Trickled trickled;
    Limits limits;
    std::string script;  // given the server's origin as `origin`
    Json expected;
  } cases[] = {
      {"a head that never completes ends at the transfer's deadline",
       TrickleServer::Trickled::Head,
       {.transfer = 1s},
       "return await window.__quvoBridge.fetch(origin + '/head');",
       err(platform::kFetchTooLongText)},
      {"a body the page reads as it trickles ends at the transfer's deadline",
       TrickleServer::Trickled::Body,
       {.transfer = 1s},
       "const reader = (await window.__quvoBridge.fetch(origin + '/body')).body.getReader();"
       "for (;;) if ((await reader.read()).done) return 'ended';",
       err(platform::kFetchTooLongText)},
      {"a body the page stops reading is let go on a timer, with no further call",
       TrickleServer::Trickled::Body,
       {.idle = 300ms},
       "window.__kept = await window.__quvoBridge.fetch(origin + '/unread'); return window.__kept.status;",
       ok(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_is_clear());
    set(c.limits);
    TrickleServer server(c.trickled, kTrickle);
    EXPECT_EQ(call_json(*page, "const origin = " + Json(server.origin()).dump() + "; " + c.script, 30s), c.expected);
    EXPECT_EQ(server.accepted(), 1u);
    // The transfer ended: its thread and its connection are let go.
    EXPECT_TRUE(run_until([&] { return server.open() == 0; }, 30s));
    EXPECT_TRUE(host_is_clear());
    set({});
  }
}

// Two windows fill their own bounds of open responses; that is all the host holds for all windows,
// so a third window is refused until the others let theirs go.
TEST_F(FetchBounds, OpenResponsesAreBoundedForAllWindowsTogether) {
  ASSERT_TRUE(host_is_clear());
  TrickleServer server(TrickleServer::Trickled::Body, 200ms);
  const std::string send = make_and_send(server.origin() + "/open");
  const std::size_t full = platform::kMaxOpenFetchesInHost / platform::kMaxOpenFetches;
  for (std::size_t w = 0; w < full; ++w) {
    auto* page = open_window("win-" + std::to_string(10 + w));
    for (std::size_t i = 0; i < platform::kMaxOpenFetches; ++i) ASSERT_EQ(call_json(*page, send), ok(200)) << w << i;
  }
  auto* late = open_window("win-19");
  EXPECT_EQ(call_json(*late, send), ok(platform::kTooManyOpenInHostText));
  EXPECT_EQ(platform::fetch_load().running, platform::kMaxOpenFetchesInHost);
  EXPECT_EQ(server.accepted(), platform::kMaxOpenFetchesInHost);

  set({.idle = 300ms});
  EXPECT_TRUE(host_is_clear());
  EXPECT_TRUE(run_until([&] { return server.open() == 0; }));
  EXPECT_EQ(call_json(*late, send), ok(200));
  EXPECT_TRUE(host_is_clear());
}

// Requests made and not finished hold their data in the host; all windows together hold at most the
// bound, and a cancelled request makes room.
TEST_F(FetchBounds, RequestDataIsBoundedForAllWindowsTogether) {
  ASSERT_TRUE(host_is_clear());
  const std::size_t piece = 8u << 20;  // a little under an eighth of the bound with its address
  const std::string make =
      "return await window.__quvoBridge.invoke('plugin:http|fetch', {clientConfig: "
      "{url: 'http://127.0.0.1:9/', method: 'POST', data: 'x'.repeat(" +
      std::to_string(piece - 1024) + ")}}).then(rid => ({rid}), e => e);";
  const std::size_t fit = platform::kMaxFetchRequestBytes / piece;
  std::vector<Json> rids;
  for (std::size_t i = 0; i < fit; ++i) {
    const Json made = call_json(*open_window("win-" + std::to_string(20 + i % 2)), make);
    ASSERT_TRUE(made["ok"].contains("rid")) << i << made;
    rids.push_back(made["ok"]["rid"]);
  }
  auto* last = open_window("win-21");
  EXPECT_EQ(call_json(*last, make), ok(platform::kRequestsTooLargeText));
  EXPECT_LE(platform::fetch_load().request_bytes, platform::kMaxFetchRequestBytes);

  EXPECT_EQ(call_json(*last, "return await window.__quvoBridge.invoke('plugin:http|fetch_cancel', {rid: " +
                                 rids.back().dump() + "});"),
            ok(nullptr));
  EXPECT_TRUE(call_json(*last, make)["ok"].contains("rid"));
  set({.idle = 300ms});
  EXPECT_TRUE(host_is_clear());
}

}  // namespace
}  // namespace quvo
