// Large byte answers through the real bridge: they reach the page whole, as one ArrayBuffer handed
// over by the bridge's web-process part, and nothing but the calling bridge can take them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "files/files.h"
#include "platform/bridge/ipc.h"
#include "platform/bridge/ipc_parcel.h"
#include "support/channel_fixture.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using test::file_text;

using test::call;
using test::err;
using test::ok;
using test::open_window;
using test::run_until;

// The FNV-1a hash the page computes over what it received.
std::uint32_t fnv(const std::string& bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

// Parcels made while it lives wait an hour, so filling a bound takes as long as the machine needs.
struct LongParcelLife {
  LongParcelLife() { platform::set_parcel_life(std::chrono::hours(1)); }
  ~LongParcelLife() { platform::set_parcel_life(platform::kParcelLife); }
  LongParcelLife(const LongParcelLife&) = delete;
  LongParcelLife& operator=(const LongParcelLife&) = delete;
};

std::filesystem::path picked_file(const std::string& name, std::size_t size) {
  const auto path = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / name;
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 11)) & 255);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  test::channel_state()->picked_files.value.insert(path);
  return path;
}

TEST(LargeAnswers, ReachThePageWholeAsOneArrayBufferAndSmallOnesGoAsBefore) {
  auto* main = open_window("main");
  struct Case {
    const char* name;
    std::size_t size;
    bool in_one_piece;
  } cases[] = {
      {"empty.bin", 0, false},
      {"small.bin", 1000, false},
      {"below.bin", platform::kParcelMin - 1, false},
      {"at.bin", platform::kParcelMin, true},
      {"limit.bin", kReadPickedLimit, true},
  };
  for (const auto& c : cases) {
    const auto path = picked_file(c.name, c.size);
    const auto taken = platform::ipc_stats().parcels_taken.load();
    const std::string read =
        "const b = await window.__quvoBridge.invoke('read_picked', {path: " + Json(path.string()).dump() +
        "});"
        "let h = 2166136261; for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0;"
        // The page may write into what it received, as into any ArrayBuffer.
        "const last = b[b.length - 1]; if (b.length) b[b.length - 1] = last ^ 1;"
        "const writable = b.length === 0 || b[b.length - 1] === (last ^ 1);"
        "return [b instanceof Uint8Array && b.buffer instanceof ArrayBuffer, b.length, h, writable];";
    const Json expected = Json::array({true, c.size, fnv(file_text(path)), true});
    EXPECT_EQ(Json::parse(call(*main, read, std::chrono::seconds(60))), ok(expected)) << c.name;
    EXPECT_EQ(platform::ipc_stats().parcels_taken.load(), taken + (c.in_one_piece ? 1 : 0)) << c.name;
    std::filesystem::remove(path);
  }
}

// Only the bridge of the calling page can take a large answer: its web-process function is gone
// before page scripts run, a window without the grant gets no answer at all, and a page that still
// has the function (one made without the bridge) is refused without the token or for another page's
// ticket. Frames of other origins never get the function (the page guard test shows that).
TEST(LargeAnswers, NothingButTheCallingBridgeCanTakeThem) {
  const auto path = picked_file("secret.bin", 256u << 10);
  auto* main = open_window("main");
  auto* stray = open_window("stray");
  const auto taken = platform::ipc_stats().parcels_taken.load();
  EXPECT_EQ(Json::parse(call(*main, "return typeof window.__quvoTake;")), ok("undefined"));
  const std::string read =
      "return await window.__quvoBridge.invoke('read_picked', {path: " + Json(path.string()).dump() + "});";
  EXPECT_EQ(Json::parse(call(*stray, read)), err("Command read_picked not allowed by ACL"));

  // The main page's call, made by hand so that its ticket stays untaken.
  const std::string ticket_call =
      "const r = await fetch('ipc://localhost/read_picked', {method: 'POST', body: JSON.stringify({path: " +
      Json(path.string()).dump() + "}), headers: {'content-type': 'application/json', 'x-quvo-parcel': '1', " +
      "'x-quvo-token': " + Json(platform::invocation_token()).dump() +
      "}}); return [r.status, r.headers.get('content-type'), await r.text()];";
  const Json answer = Json::parse(call(*main, ticket_call));
  ASSERT_EQ(answer["ok"][0], 200) << answer;
  EXPECT_EQ(answer["ok"][1], platform::kParcelType);
  const std::string ticket = answer["ok"][2];
  EXPECT_EQ(ticket.size(), 32u);

  WebKitWebView* bare = WEBKIT_WEB_VIEW(
      g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", test::channel_app().web_context(), nullptr)));
  platform::serve_parcels(bare);
  webkit_web_view_load_uri(bare, "app://localhost/index.html");
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(bare); }));
  EXPECT_EQ(Json::parse(call(bare, "return typeof window.__quvoTake;")), ok("function"));
  const std::string token = platform::invocation_token();
  struct Case {
    std::string token, ticket;
    const char* expected;
  } cases[] = {
      {"", ticket, "no invocation token"},
      {std::string(token.size(), '0'), ticket, "no invocation token"},
      {token, ticket, "That answer is not waiting here."},
      {token, "0123", "That answer is not waiting here."},
  };
  for (const auto& c : cases) {
    const std::string take = "return await new Promise(r => window.__quvoTake(" + Json(c.token).dump() + ", " +
                             Json(c.ticket).dump() + ", (b, why) => r(b ? 'bytes' : why)));";
    EXPECT_EQ(Json::parse(call(bare, take)), ok(c.expected)) << c.token << " " << c.ticket;
  }
  EXPECT_EQ(platform::ipc_stats().parcels_taken.load(), taken);

  // A page of another origin gets no function at all.
  webkit_web_view_load_uri(bare, "about:blank");
  ASSERT_TRUE(run_until([&] { return !webkit_web_view_is_loading(bare); }));
  EXPECT_EQ(Json::parse(call(bare, "return typeof window.__quvoTake;")), ok("undefined"));
  g_object_unref(bare);
}

// A page that never takes its large answers (its script hooked what the bridge awaits) holds at
// most a few of them, each for seconds; after that its answers come again. A page that replaced
// ArrayBuffer still gets its answer whole.
TEST(LargeAnswers, UntakenOnesAreBoundedAndEndAfterSeconds) {
  const auto path = picked_file("held.bin", 128u << 10);
  const std::string ticket_call =
      "const r = await fetch('ipc://localhost/read_picked', {method: 'POST', body: JSON.stringify({path: " +
      Json(path.string()).dump() + "}), headers: {'content-type': 'application/json', 'x-quvo-parcel': '1', " +
      "'x-quvo-token': " + Json(platform::invocation_token()).dump() + "}}); return [r.status, await r.text()];";
  const LongParcelLife long_life;
  auto* filler = open_window("win-20");
  std::size_t tickets = 0;
  for (std::size_t i = 0; i < platform::kMaxWaitingParcels + 3; ++i) {
    const Json answer = Json::parse(call(*filler, ticket_call));
    if (answer["ok"][0] == 200) ++tickets;
    else EXPECT_EQ(answer, ok(Json::array({400, Json(platform::kParcelsWaitingText).dump()}))) << i;
  }
  EXPECT_EQ(tickets, platform::kMaxWaitingParcels);
  filler->close();
  ASSERT_TRUE(run_until([] { return platform::parcels_waiting() == 0; }, std::chrono::seconds(60)));

  // An untaken one ends by itself once its life is over.
  auto* page = open_window("win-21");
  platform::set_parcel_life(std::chrono::milliseconds(200));
  const auto expired = platform::ipc_stats().parcels_expired.load();
  EXPECT_EQ(Json::parse(call(*page, ticket_call))["ok"][0], 200);
  ASSERT_TRUE(
      run_until([&] { return platform::ipc_stats().parcels_expired.load() == expired + 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(platform::parcels_waiting(), 0u);
  platform::set_parcel_life(platform::kParcelLife);

  const std::string replaced =
      "window.ArrayBuffer = function () { throw new Error('no'); };"
      "const b = await window.__quvoBridge.invoke('read_picked', {path: " +
      Json(path.string()).dump() +
      "});"
      "let h = 2166136261; for (let i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0;"
      "return [b.length, h];";
  EXPECT_EQ(Json::parse(call(*page, replaced)), ok(Json::array({128u << 10, fnv(file_text(path))})));
}

// A picked file that another program shortens after the host checked it and before the web process
// read it: the page is told what happened. The file is shortened as the take request reaches the host,
// before the host hands the descriptor over.
TEST(LargeAnswers, AFileShortenedBeforeItIsTakenIsToldAsSuch) {
  const auto path = picked_file("shrinks.bin", 256u << 10);
  auto* main = open_window("main");
  const guint signal = g_signal_lookup("user-message-received", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      signal, 0,
      [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
        auto* message = WEBKIT_USER_MESSAGE(g_value_get_object(&values[1]));
        if (std::string_view(webkit_user_message_get_name(message)) == "bridge-take")
          std::filesystem::resize_file(*static_cast<const std::filesystem::path*>(data), 1000);
        return TRUE;
      },
      const_cast<std::filesystem::path*>(&path), nullptr);
  const std::string read =
      "return await window.__quvoBridge.invoke('read_picked', {path: " + Json(path.string()).dump() + "});";
  EXPECT_EQ(Json::parse(call(*main, read)), err(platform::kParcelShrankText));
  g_signal_remove_emission_hook(signal, hook);
  EXPECT_EQ(std::filesystem::file_size(path), 1000u) << "the take request was seen";
}

// Pages in several windows that never take their large answers hold no more, all together, than
// the host-wide bound; a window that closes lets its answers go.
TEST(LargeAnswers, UntakenOnesAreBoundedForAllPagesTogether) {
  const auto path = picked_file("held-by-many.bin", 128u << 10);
  ASSERT_TRUE(run_until([] { return platform::parcels_waiting() == 0; }, std::chrono::seconds(60)));
  const std::string ticket_call =
      "const r = await fetch('ipc://localhost/read_picked', {method: 'POST', body: JSON.stringify({path: " +
      Json(path.string()).dump() + "}), headers: {'content-type': 'application/json', 'x-quvo-parcel': '1', " +
      "'x-quvo-token': " + Json(platform::invocation_token()).dump() + "}}); return [r.status, await r.text()];";
  const LongParcelLife long_life;
  const std::size_t windows = platform::kMaxWaitingParcelsInHost / platform::kMaxWaitingParcels;
  std::vector<platform::WebWindow*> holders;
  for (std::size_t w = 0; w < windows; ++w) {
    holders.push_back(open_window("win-" + std::to_string(40 + w)));
    for (std::size_t i = 0; i < platform::kMaxWaitingParcels; ++i)
      ASSERT_EQ(Json::parse(call(*holders.back(), ticket_call))["ok"][0], 200) << w << " " << i;
  }
  auto* late = open_window("win-49");
  EXPECT_EQ(Json::parse(call(*late, ticket_call)),
            ok(Json::array({400, Json(platform::kParcelsWaitingInHostText).dump()})));
  EXPECT_EQ(platform::parcels_waiting(), platform::kMaxWaitingParcelsInHost);

  holders.front()->close();
  ASSERT_TRUE(run_until([] { return platform::parcels_waiting() < platform::kMaxWaitingParcelsInHost; }));
  EXPECT_EQ(Json::parse(call(*late, ticket_call))["ok"][0], 200);
  for (std::size_t w = 1; w < holders.size(); ++w) holders[w]->close();
  late->close();
  EXPECT_TRUE(run_until([] { return platform::parcels_waiting() == 0; }));
}

}  // namespace
}  // namespace quvo
