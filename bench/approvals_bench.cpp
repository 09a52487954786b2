// From an approval appearing in the node to the approval sheet's page holding it: the time from the
// moment `quvo-node approvals add` has stored a request until the sheet's page (the real web client) gets
// its first non-null approval_current answer, with the real node supervised and polled every 700 ms.
// Each round starts at a random point of the poll period, with the sheet's window closed, so it is
// created as for the first approval of a run. The baseline, measured alone in the same run: the same
// window shown for an approval already current, to the same answer. Goal: no more than one poll period
// plus 1.2 times the window-show time.
//
//   approvals_bench [ROUNDS]   (default 20; needs a display and a session bus)
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/commands.h"
#include "core/state.h"
#include "node/local_api.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "node_program.h"
#include "platform/base/process.h"
#include "program/poll_fan_out.h"
#include "shell/quickask.h"
#include "summary.h"
#include "support/notification_server.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace quvo;

namespace {

constexpr double kPollPeriodMs = 700;

using test::pump;
using test::run_until;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using bench::node_program;

// When the sheet's page last got an approval from approval_current (main thread only).
std::optional<Clock::time_point> g_answered;
Body g_approval_current = nullptr;

Outcome timed_approval_current(Invocation& inv) {
  Outcome out = g_approval_current(inv);
  if (out && !out->json.is_null()) g_answered = Clock::now();
  return out;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "approvals_bench: %s\n", what.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Closes the sheet's window, so the next show creates it and its page boots again.
void close_sheet(platform::App& app) {
  if (platform::WebWindow* w = app.window("approval")) w->destroy();
  if (!run_until([&] { return app.window("approval") == nullptr; }, 10s)) fail("the sheet did not close");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  test::NotificationServer notifications;
  if (!notifications.ready()) fail("no notification server on the session bus");
  Context context = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
  platform::AppConfig config = app_config(context);
  platform::App& app = platform::App::build(std::move(config), false);
  install_command_channel(app, context);
  auto state = std::make_shared<AppState>();
  const test::TempDir work("approvals-bench-");
  const fs::path& root = work.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "logs");
  if (std::FILE* f = std::fopen((root / "home" / "paired.json").c_str(), "w")) {
    std::fputs(R"({"deviceId":"bench","name":"Bench"})", f);
    std::fclose(f);
  }
  state->node_home = {root / "home", {}};
  app.manage(state);
  g_approval_current = replace_body_for_tests("approval_current", timed_approval_current);

  // The baseline: the window shown for an approval that is already current.
  std::vector<double> show_ms;
  for (int i = 0; i < rounds; ++i) {
    state->approval_state.swap({Json{{"id", i}, {"ts", i}, {"summary", "Open the editor"}}, {}});
    g_answered.reset();
    const auto start = Clock::now();
    show_approval_window(app);
    if (!run_until([] { return g_answered.has_value(); })) fail("the sheet's page never asked for its approval");
    show_ms.push_back(ms_between(start, *g_answered));
    close_sheet(app);
    pump(200ms);
  }
  state->approval_state.swap({});

  state->supervisor = spawn_supervisor({state->node_home, root / "logs" / "node.log", node_program(), true, {}}, {});
  spawn_poller(app, fan_out_poll);
  if (!run_until([&] { return state->status_cache.copy().reachable; })) fail("the node did not start");

  std::mt19937 random(16);
  std::uniform_int_distribution<int> phase(0, static_cast<int>(kPollPeriodMs) - 1);
  std::vector<double> appear_ms;
  for (int i = 0; i < rounds; ++i) {
    pump(std::chrono::milliseconds(phase(random)));
    g_answered.reset();
    platform::Command add{node_program().string(),
                          {"--home", state->node_home.dir.string(), "approvals", "add", "Open the editor"}};
    auto added = platform::run_captured(add);
    if (!added || !added->status.exited_with(0)) fail("quvo-node approvals add failed");
    const auto stored = Clock::now();
    if (!run_until([] { return g_answered.has_value(); })) fail("the approval never reached the sheet");
    appear_ms.push_back(ms_between(stored, *g_answered));

    // Answer it in the node, as another device would, and wait for the sheet to let it go.
    const auto id = std::stoll(added->out);
    const auto listed = node_call(state->node_home, "approvals.list", Json::object(), 5s);
    if (!listed) fail("approvals.list failed");
    Json params{{"approval_id", id}, {"allow", false}};
    for (const auto& a : *listed)
      if (a.value("id", -1) == id) params["nonce"] = a.value("nonce", "");
    if (!node_call(state->node_home, "approvals.resolve", params, 5s)) fail("approvals.resolve failed");
    if (!run_until([&] { return !state->approval_state.copy().current; })) fail("the approval stayed current");
    close_sheet(app);
  }

  const double show = median(show_ms), appear = median(appear_ms);
  const double budget = kPollPeriodMs + 1.2 * show;
  std::printf("rounds: %d; notifications raised: %zu\n", rounds, notifications.shown().size());
  std::printf("window shown to first approval_current answer, median: %.0f ms (min %.0f, max %.0f)\n", show,
              *std::min_element(show_ms.begin(), show_ms.end()), *std::max_element(show_ms.begin(), show_ms.end()));
  std::printf("approval stored in the node to first approval_current answer, median: %.0f ms (min %.0f, max %.0f)\n",
              appear, *std::min_element(appear_ms.begin(), appear_ms.end()),
              *std::max_element(appear_ms.begin(), appear_ms.end()));
  std::printf("poll period: %.0f ms; budget (poll period + 1.2 x window show): %.0f ms (%s)\n", kPollPeriodMs, budget,
              appear <= budget ? "met" : "missed");
  using quvo::bench::amount;
  quvo::bench::summary("approval in node to sheet page, median", amount(appear, "ms"),
                       "poll " + amount(kPollPeriodMs, "ms") + " + 1.2 x window show " + amount(show, "ms"),
                       appear / budget, "<= 1.00x");

  std::thread([state] { stop_node(*state, StopReason::AppQuit); }).detach();
  run_until([&] { return state->supervisor.state() == SupState::Stopped; }, 8s);
  std::error_code ec;
  fs::remove_all(root, ec);  // _exit skips the folder's owner
  std::fflush(stdout);
  _exit(0);
}
