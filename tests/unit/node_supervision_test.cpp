// The supervisor with the real quvo-node (and the fake node for the fault the real one cannot show):
// start and ping, the exit codes, restarts after a crash, and the forced stop of a node that ignores
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "core/state.h"
#include "node/local_api.h"
#include "node/supervisor.h"
#include "node/supervisor_machine.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path bin_dir() {
  const char* dir = std::getenv("QUVO_TEST_BIN_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(QUVO_BINARY_DIR);
}

// A supervisor over a node home of its own, recording every state it enters and every wait it takes.
class Supervised {
 public:
  explicit Supervised(std::filesystem::path program, bool paired = true) {
    if (paired) dir_.write("home/paired.json", R"({"deviceId":"dev-1","name":"Test"})");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "logs");
    state_.node_home = {dir_ / "home", {}};
    SupervisorConfig config{state_.node_home, dir_ / "logs" / "node.log", program, true, {}};
    config.wait_hook = [this](Clock::duration wait) {
      std::lock_guard lock(mutex_);
      waits_.push_back({seen_.size(), wait});
      cv_.notify_all();
    };
    state_.supervisor = spawn_supervisor(std::move(config), [this](SupState s) {
      std::lock_guard lock(mutex_);
      seen_.push_back(s);
      cv_.notify_all();
    });
  }
  ~Supervised() { stop_node(state_, StopReason::AppQuit); }

  // Waits for the next entry into `s` after the ones already waited for; a busy machine may take long
  // to start a node.
  bool next(SupState s, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (; cursor_ < seen_.size(); ++cursor_)
        if (seen_[cursor_] == s) return ++cursor_, true;
      return false;
    });
  }
  std::vector<SupState> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until the thread has begun `count` more waits than it had so far, and answers them; each
  // wait before the last was followed by its check.
  std::vector<Clock::duration> next_waits(size_t count) {
    std::unique_lock lock(mutex_);
    const size_t from = waits_.size();
    cv_.wait_for(lock, 60s, [&] { return waits_.size() >= from + count; });
    std::vector<Clock::duration> out;
    for (size_t i = from; i < waits_.size() && out.size() < count; ++i) out.push_back(waits_[i].wait);
    return out;
  }
  // The waits begun since the thread entered the state it holds now.
  std::vector<Clock::duration> waits_in_this_state() {
    std::lock_guard lock(mutex_);
    std::vector<Clock::duration> out;
    for (const auto& w : waits_)
      if (w.states_before == seen_.size()) out.push_back(w.wait);
    return out;
  }
  // The pid of the last node started, from its own log line.
  pid_t node_pid() {
    const std::string log = test::file_text(dir_ / "logs" / "node.log");
    const auto at = log.rfind("(pid ");
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + 5));
  }
  const test::TempDir& dir() const { return dir_; }
  AppState& state() { return state_; }

 private:
  struct Wait {
    size_t states_before;  // how many states had been entered when it began
    Clock::duration wait;
  };
  test::TempDir dir_;
  AppState state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SupState> seen_;
  std::vector<Wait> waits_;
  size_t cursor_ = 0;
};

bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(NodeSupervision, StartsPingsAndStopsTheRealNode) {
  Supervised s(bin_dir() / "quvo-node");
  ASSERT_TRUE(s.next(SupState::Starting)) << test::file_text(s.dir() / "logs" / "node.log");
  ASSERT_TRUE(s.next(SupState::Running)) << test::file_text(s.dir() / "logs" / "node.log");
  const auto status = node_call(s.state().node_home, "status", Json{{"fresh", true}}, 30s);
  ASSERT_TRUE(status) << node_error_message(status.error());
  EXPECT_EQ(status->value("node_id", ""), "dev-1");
  const pid_t pid = s.node_pid();
  ASSERT_GT(pid, 0);

  stop_node(s.state(), StopReason::AppQuit);
  EXPECT_EQ(s.state().supervisor.state(), SupState::Stopped);
  EXPECT_TRUE(process_gone(pid, 20s));
  EXPECT_NE(test::file_text(s.dir() / "logs" / "node.log").find("stopping: the app quit (signal 15)"),
            std::string::npos)
      << "the node read the stop reason";
}

// Pairing removed under the running node: it exits 2 and is not started again until asked.
TEST(NodeSupervision, ExitTwoRestsUnpaired) {
  Supervised s(bin_dir() / "quvo-node");
  ASSERT_TRUE(s.next(SupState::Running));
  std::filesystem::remove(s.dir() / "home" / "paired.json");
  ASSERT_TRUE(s.next(SupState::Unpaired));
  s.dir().write("home/paired.json", R"({"deviceId":"dev-1"})");
  // Enough rounds for a due check past the one-second look at an unpaired home.
  ASSERT_EQ(s.next_waits(4).size(), 4u);
  EXPECT_EQ(s.state().supervisor.state(), SupState::Unpaired) << "a resting state starts nothing";
  s.state().supervisor.send(SupervisorCommand::Start);
  EXPECT_TRUE(s.next(SupState::Running));
}

// Revoked under the running node: it exits 3; once revoked.json is gone the node starts again.
TEST(NodeSupervision, RevokedRestsUntilCleared) {
  Supervised s(bin_dir() / "quvo-node");
  ASSERT_TRUE(s.next(SupState::Running));
  s.dir().write("home/revoked.json", "{}");
  ASSERT_TRUE(s.next(SupState::Revoked));
  EXPECT_NE(test::file_text(s.dir() / "logs" / "node.log").find("removed from the account"), std::string::npos);
  clear_revoked(s.state().node_home);
  EXPECT_TRUE(s.next(SupState::Running));
}

// A node that ends while it is still looked at quickly after its start: the supervisor rests, waiting
// whole rounds, never zero, which would spin its thread at a whole core.
TEST(NodeSupervision, ExitThreeWithoutRevokedFileRestsRevoked) {
  Supervised s(QUVO_FIXTURES_DIR "/fake-node.mjs");
  s.dir().write("home/fake-node-mode", "exit:3");
  ASSERT_TRUE(s.next(SupState::Starting));
  ASSERT_TRUE(s.next(SupState::Revoked));
  s.dir().write("home/fake-node-mode", "ok");
  const auto waits = s.next_waits(3);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(s.state().supervisor.state(), SupState::Revoked);
  const auto resting = s.waits_in_this_state();
  EXPECT_GE(resting.size(), 3u);
  for (const auto wait : resting) EXPECT_EQ(wait, SupervisorMachine::kRound);
}

// A crash is restarted after a back-off of 1.6 to 2.4 s (its length: supervisor_test).
TEST(NodeSupervision, RestartsACrashedNodeAfterABackoff) {
  Supervised s(bin_dir() / "quvo-node");
  ASSERT_TRUE(s.next(SupState::Running));
  const pid_t first = s.node_pid();
  ASSERT_EQ(::kill(first, SIGSEGV), 0);
  ASSERT_TRUE(s.next(SupState::Running)) << test::file_text(s.dir() / "logs" / "node.log");
  EXPECT_EQ(s.seen(), (std::vector<SupState>{SupState::Starting, SupState::Running, SupState::Backoff,
                                             SupState::Starting, SupState::Running}));
  EXPECT_NE(s.node_pid(), first);
  EXPECT_NE(test::file_text(s.dir() / "logs" / "node.log").find("node started"), std::string::npos);
}

// A node that ignores SIGTERM outlives it (it says so in its log) and is then killed: the stop ends.
TEST(NodeSupervision, KillsANodeThatIgnoresSigterm) {
  Supervised s(QUVO_FIXTURES_DIR "/fake-node.mjs");
  s.dir().write("home/fake-node-mode", "ignore-term");
  ASSERT_TRUE(s.next(SupState::Running)) << test::file_text(s.dir() / "logs" / "node.log");
  const pid_t pid = s.node_pid();
  ASSERT_GT(pid, 0);
  s.state().supervisor.send(SupervisorCommand::Stop);
  ASSERT_TRUE(s.next(SupState::Paused));
  EXPECT_TRUE(process_gone(pid, 20s));
  EXPECT_NE(test::file_text(s.dir() / "logs" / "node.log").find("ignoring SIGTERM"), std::string::npos)
      << "SIGTERM came first, and the node had time to handle it";
}

TEST(NodeSupervision, MissingProgram) {
  Supervised s(bin_dir() / "no-such-node");
  EXPECT_TRUE(s.next(SupState::Missing));
}

}  // namespace
}  // namespace quvo
