// A login child that shows a code, closes its output and sleeps through SIGTERM (the fake node's
// "login-mute"): the pairing ends by itself, pair_cancel returns without waiting for the child, the
// child is gone, and the next pairing can start.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/state.h"
#include "node/pairing.h"
#include "node/supervisor.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PairingHang, MuteChildHoldsNothingUp) {
  enum class Action { None, Cancel, Quit };
  struct Case {
    const char* name;
    Action action;
    const char* final_state;
  } cases[] = {
      {"left alone", Action::None, "failed"},
      {"cancelled", Action::Cancel, "cancelled"},
      {"quit", Action::Quit, "cancelled"},
  };
  ::setenv("QUVO_NODE_BIN", QUVO_FIXTURES_DIR "/fake-node.mjs", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("home/fake-node-mode", "login-mute");
    std::filesystem::create_directories(dir / "logs");
    auto state = std::make_shared<AppState>();
    state->node_home = {dir / "home", ""};
    state->server_config.api_url = "http://127.0.0.1:9";
    state->supervisor = spawn_supervisor({state->node_home, dir / "logs" / "node.log", dir / "no-node", true, {}}, {});

    ASSERT_TRUE(start_pairing(nullptr, state, false));
    const auto shown_by = Clock::now() + 10s;
    while (get_pairing_status(*state).state != "code" && Clock::now() < shown_by) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(get_pairing_status(*state).code, "MUTE-2345");
    const pid_t child = state->pairing_session.copy()->process()->pid();

    if (c.action == Action::Cancel) {
      cancel_pairing(nullptr, state);
      // The child sleeps through SIGTERM and is killed only seconds later, so it still lives when a
      // cancel that does not wait for it returns.
      EXPECT_EQ(::kill(child, 0), 0) << "the cancel itself does not wait for the child";
    }
    if (c.action == Action::Quit) stop_node(*state, StopReason::AppQuit);

    // Output closed: 2 s for the child to exit, then SIGTERM and SIGKILL 3 s later. The session is let go
    // a moment before its final state is set, so both are waited for.
    const auto ended = [&] { return !state->pairing_session.copy() && get_pairing_status(*state).state != "code"; };
    const auto end_by = Clock::now() + 30s;
    while (!ended() && Clock::now() < end_by) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(state->pairing_session.copy()) << "the pairing ended";
    EXPECT_EQ(get_pairing_status(*state).state, c.final_state);
    EXPECT_NE(::kill(child, 0), 0) << "the child is gone and reaped";

    if (c.action != Action::Quit) {
      dir.write("home/fake-node-mode", "ok");
      ASSERT_TRUE(start_pairing(nullptr, state, false)) << "nothing is left in progress";
      const auto next_by = Clock::now() + 10s;
      while (state->pairing_session.copy() && Clock::now() < next_by) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(get_pairing_status(*state).state, "failed");
      stop_node(*state, StopReason::AppQuit);
    }
  }
  ::unsetenv("QUVO_NODE_BIN");
}

}  // namespace
}  // namespace quvo
