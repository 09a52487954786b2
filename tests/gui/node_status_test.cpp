// The real node, supervised and polled, reaches the app windows as "node-status"; other windows hear
// nothing of it.
#include <gtest/gtest.h>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "program/poll_fan_out.h"
#include "support/gui_fixture.h"
#include "support/temp_dir.h"

using namespace quvo;
using namespace quvo::test;

namespace {

// The application with its command channel, so pages can listen for events.
platform::App& app() {
  // Built on the first call and kept in a static, so every test and window in this program shares
  // one App, and its command channel is installed only once.
  static platform::App* built = [] {
    Context context = generate_context(platform::WebClientAssets(generated::web_client_assets())).value();
    platform::AppConfig config = app_config(context);
    platform::App& a = platform::App::build(std::move(config), false);
    install_command_channel(a, context);
    return &a;
  }();
  return *built;
}

platform::WebWindow& open_window(const std::string& label, const std::string& url) {
  platform::WindowOptions options;
  options.label = label;
  options.url = url;
  const auto created = app().create_window(options);
  EXPECT_TRUE(created) << (created ? "" : created.error());
  platform::WebWindow* w = *created;
  EXPECT_TRUE(wait_loaded(*w));
  // The listener is added only after the page has loaded, so a "node-status" sent before this
  // point is not in window.__events.
  EXPECT_EQ(eval_js(*w,
                    "window.__events = []; window.__quvoBridge.listen('node-status', p => "
                    "window.__events.push(['node-status', p])); true"),
            "true");
  return *w;
}

// "helper/reachable/node_id" of each "node-status" the page received, comma-separated.
std::string received(platform::WebWindow& w) {
  // A status with helper "running", reachable true and node_id "dev-7" gives "running/true/dev-7";
  // a failed evaluation returns its error text, so it appears in the failure messages below.
  auto text = eval_js(w,
                      "(window.__events || []).filter(e => e[0] === 'node-status')"
                      ".map(e => [e[1].helper, e[1].reachable, e[1].status && e[1].status.node_id].join('/'))"
                      ".join(',')");
  return text ? *text : text.error();
}

}  // namespace

TEST(NodeStatus, ReachesEveryAppWindow) {
  platform::WebWindow& main = open_window("main", "index.html");
  platform::WebWindow& chat = open_window("win-1", "index.html?win=win-1");
  platform::WebWindow& quick = open_window("quickask", "index.html#quickask");

  TempDir dir;
  // The deviceId here, "dev-7", is the node_id the windows are expected to report.
  dir.write("home/paired.json", R"({"deviceId":"dev-7","name":"Test"})");
  std::filesystem::create_directories(dir / "logs");
  auto state = std::make_shared<AppState>();
  state->node_home = {dir / "home", {}};
  const char* bin = std::getenv("QUVO_TEST_BIN_DIR");
  // Runs the quvo-node binary from QUVO_TEST_BIN_DIR and writes its log to node.log, which is
  // printed if the first wait fails.
  state->supervisor = spawn_supervisor(
      {state->node_home, dir / "logs" / "node.log", std::filesystem::path(bin) / "quvo-node", true, {}}, {});
  app().manage(state);
  spawn_poller(app(), fan_out_poll);

  ASSERT_TRUE(run_until([&] { return received(main).find("running/true/dev-7") != std::string::npos; }, 20s))
      << received(main) << "\n"
      << file_text(dir / "logs" / "node.log");
  EXPECT_TRUE(run_until([&] { return received(chat).find("running/true/dev-7") != std::string::npos; }))
      << received(chat);
  // eval_js answers in JSON, so a window that got no events returns the empty join as the quoted
  // string "\"\"".
  EXPECT_EQ(received(quick), "\"\"");
  EXPECT_EQ(state->status_cache.copy().helper, SupState::Running);

  // Quitting stops the supervisor, and the poller with it.
  std::thread([state] { stop_node(*state, StopReason::AppQuit); }).detach();
  EXPECT_TRUE(run_until([&] { return state->supervisor.state() == SupState::Stopped; }, 8s));
}
