// The supervisor's state machine as one table, its back-off, the stop-reason file and stop_node.
#include "node/supervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <variant>

#include "core/state.h"
#include "node/supervisor_machine.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using Clock = SupervisorMachine::Clock;
using platform::ExitStatus;

ExitStatus exited(int code) { return ExitStatus{code, 0}; }
ExitStatus killed(int sig) { return ExitStatus{std::nullopt, sig}; }

// The node home, the program and the child as a table row says they are. Records what was done to them.
struct FakeWorld final : SupervisorWorld {
  bool revoked = false, paired = true, answers_ping = false, program = true;
  std::expected<int, std::string> spawn_result = 4242;
  std::optional<ExitStatus> ends_at_start;  // each child started has ended with this before it is looked at
  // The child, when there is one: what asking for its status gives.
  std::optional<std::expected<std::optional<ExitStatus>, std::string>> child;
  std::string actions;

  bool is_revoked() override { return revoked; }
  bool is_paired() override { return paired; }
  bool ping(std::chrono::milliseconds timeout) override {
    actions += "ping(" + std::to_string(timeout.count() / 1000) + "s) ";
    return answers_ping;
  }
  bool program_present() override { return program; }
  std::expected<int, std::string> spawn() override {
    actions += "spawn ";
    if (spawn_result) child.emplace(ends_at_start);
    return spawn_result;
  }
  bool has_child() override { return child.has_value(); }
  std::expected<std::optional<ExitStatus>, std::string> reap_child() override {
    auto status = *child;
    if (status && *status) child.reset();
    return status;
  }
  void kill_child() override {
    if (child) actions += "kill ";
    child.reset();
  }
};

struct Harness {
  FakeWorld world;
  Clock::time_point t0 = Clock::time_point{} + 1000s;
  Clock::time_point now = t0;
  SupState state = SupState::Unpaired;
  std::vector<SupState> observed;
  SupervisorMachine machine{world, true, t0, [this](SupState s) {
                              if (s != state) observed.push_back(s);
                              state = s;
                            }};

  // A child started at t0 that has answered no ping yet.
  void start_child() {
    world.program = true;
    machine.check(now);
    world.actions.clear();
    observed.clear();
  }

  // Runs the machine as its thread does, waiting as long as it asks, until `until`.
  void run_until(Clock::time_point until) {
    while (now < until) {
      now += machine.wait_for_next_check(now);
      machine.check(now);
    }
  }
};

struct Check {
  std::chrono::milliseconds after{0};  // time since t0
};
using Event = std::variant<SupervisorCommand, Check>;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(Supervisor, Transitions) {
  using C = SupervisorCommand;
  using S = SupState;
  struct Row {
    const char* name;
    std::function<void(Harness&)> given;
    Event event;
    S state;              // afterwards
    std::string actions;  // done to the world, in order
    bool wanted = true;
    std::optional<std::pair<double, double>> next_try = std::nullopt;  // seconds after the event
    uint32_t restart_count = 0;
  };
  const auto child = [](Harness& h) { h.start_child(); };
  const auto child_ended = [](ExitStatus st) {
    return [st](Harness& h) {
      h.start_child();
      h.world.child.emplace(std::optional<ExitStatus>(st));
    };
  };
  const Row rows[] = {
      // Commands.
      {"SignedOut stops the child", child, C::SignedOut, S::SignedOut, "kill "},
      {"SignedIn after sign-out while stopped on request pauses",
       [](Harness& h) {
         h.machine.command(C::Stop, h.now);
         h.machine.command(C::SignedOut, h.now);
       },
       C::SignedIn, S::Paused, "", false, std::pair{0.0, 0.0}},
      {"SignedIn after sign-out makes the due check run at once",
       [](Harness& h) { h.machine.command(C::SignedOut, h.now), h.now += 3s; }, C::SignedIn, S::SignedOut, "", true,
       std::pair{0.0, 0.0}},
      {"SignedIn while signed in changes nothing", child, C::SignedIn, S::Starting, ""},
      {"Start keeps a running child", child, C::Start, S::Starting, "", true, std::pair{0.0, 0.0}},
      {"Stop pauses", child, C::Stop, S::Paused, "kill ", false},
      {"Restart stops the child and retries at once", child, C::Restart, S::Starting, "kill ", true,
       std::pair{0.0, 0.0}},
      // The child check.
      {"a ping answered means running", [](Harness& h) { h.start_child(), h.world.answers_ping = true; }, Check{500ms},
       S::Running, "ping(3s) "},
      {"an unanswered ping changes nothing", child, Check{500ms}, S::Starting, "ping(3s) "},
      {"no second ping within 2 s once the quick looks after the start are over",
       [](Harness& h) {
         h.start_child();
         while (h.machine.looking_quickly()) h.run_until(h.now + 1ns);
         h.world.actions.clear();
       },
       Check{1900ms}, S::Starting, ""},
      {"a failed status read keeps the child",
       [](Harness& h) { h.start_child(), h.world.child.emplace(std::unexpected("No child processes")); }, Check{500ms},
       S::Starting, ""},
      {"exit 2 rests unpaired", child_ended(exited(2)), Check{500ms}, S::Unpaired, "", false},
      {"exit 3 rests revoked", child_ended(exited(3)), Check{500ms}, S::Revoked, "", false},
      {"revoked.json wins over the exit code", [&](Harness& h) { child_ended(exited(2))(h), h.world.revoked = true; },
       Check{500ms}, S::Revoked, "", true},
      {"exit 0 backs off", child_ended(exited(0)), Check{500ms}, S::Backoff, "", true, std::pair{1.6, 2.4}, 1},
      {"a signal backs off", child_ended(killed(9)), Check{500ms}, S::Backoff, "", true, std::pair{1.6, 2.4}, 1},
      {"a long run starts the back-off afresh",
       [&](Harness& h) {
         h.world.spawn_result = std::unexpected("denied");
         for (int i = 0; i < 4; ++i) h.machine.check(h.now += 100s);  // four failed starts
         h.world.spawn_result = 4242;
         h.machine.check(h.now += 100s);
         h.world.child.emplace(std::optional<ExitStatus>(exited(1)));
         h.now += 61s;
       },
       Check{0ms}, S::Backoff, "", true, std::pair{1.6, 2.4}, 1},
      // The due check.
      {"not due yet", [](Harness& h) { h.machine.command(C::Stop, h.now), h.machine.command(C::Start, h.now + 5s); },
       Check{4s}, S::Paused, "", true},
      {"signed out", [](Harness& h) { h.machine.command(C::SignedOut, h.now); }, Check{500ms}, S::SignedOut, "", true,
       std::pair{5.0, 5.0}},
      {"revoked", [](Harness& h) { h.world.revoked = true; }, Check{500ms}, S::Revoked, "", true, std::pair{1.0, 1.0}},
      {"not paired", [](Harness& h) { h.world.paired = false; }, Check{500ms}, S::Unpaired, "", true,
       std::pair{1.0, 1.0}},
      {"a node of its own answers", [](Harness& h) { h.world.answers_ping = true; }, Check{500ms}, S::External,
       "ping(2s) ", true, std::pair{5.0, 5.0}},
      {"no program", [](Harness& h) { h.world.program = false; }, Check{500ms}, S::Missing, "ping(2s) ", true,
       std::pair{10.0, 10.0}},
      {"start fails", [](Harness& h) { h.world.spawn_result = std::unexpected("denied"); }, Check{500ms}, S::Backoff,
       "ping(2s) spawn ", true, std::pair{1.6, 2.4}, 1},
      {"started", [](Harness&) {}, Check{500ms}, S::Starting, "ping(2s) spawn ", true, std::pair{-0.5, -0.5}},
      {"no due check while not wanted", [](Harness& h) { h.machine.command(C::Stop, h.now); }, Check{500ms}, S::Paused,
       "", false},
      {"not wanted after exit 2",
       [&](Harness& h) {
         child_ended(exited(2))(h);
         h.machine.check(h.now += 500ms);
       },
       Check{5s}, S::Unpaired, "", false},
  };
  for (const auto& row : rows) {
    Harness h;
    row.given(h);
    h.world.actions.clear();
    Clock::time_point at = h.now;
    if (const auto* command = std::get_if<SupervisorCommand>(&row.event)) {
      h.machine.command(*command, at);
    } else {
      at = h.now + std::get<Check>(row.event).after;
      h.machine.check(at);
    }
    EXPECT_EQ(sup_state_name(h.state), sup_state_name(row.state)) << row.name;
    EXPECT_EQ(h.world.actions, row.actions) << row.name;
    EXPECT_EQ(h.machine.wanted(), row.wanted) << row.name;
    EXPECT_EQ(h.machine.restart_count(), row.restart_count) << row.name;
    if (row.next_try) {
      const double d = seconds(h.machine.next_try() - at);
      EXPECT_GE(d, row.next_try->first - 1e-6) << row.name;
      EXPECT_LE(d, row.next_try->second + 1e-6) << row.name;
    }
  }
}

// A node that fails three times within a minute waits about 2, 4 and 8 s, starting between the waits.
TEST(Supervisor, BacksOffMoreWithEachQuickFailure) {
  Harness h;
  const std::pair<double, double> windows[] = {{1.6, 2.4}, {3.2, 4.8}, {6.4, 9.6}};
  for (const auto& [lo, hi] : windows) {
    h.machine.check(h.now);
    ASSERT_EQ(h.state, SupState::Starting);
    h.world.child.emplace(std::optional<ExitStatus>(exited(1)));
    h.now += 1s;
    h.machine.check(h.now);
    ASSERT_EQ(h.state, SupState::Backoff);
    const double d = seconds(h.machine.next_try() - h.now);
    EXPECT_GE(d, lo);
    EXPECT_LE(d, hi);
    h.machine.check(h.machine.next_try() - 1ms);  // not yet
    EXPECT_EQ(h.state, SupState::Backoff);
    h.now = h.machine.next_try();
  }
  EXPECT_EQ((std::vector<SupState>{SupState::Starting, SupState::Backoff, SupState::Starting, SupState::Backoff,
                                   SupState::Starting, SupState::Backoff}),
            h.observed);
}

// After a start the child is looked at within milliseconds and then less and less often, so "running"
// follows the node's readiness; once the looks are spaced like the usual pings, the usual pings go on.
TEST(Supervisor, LooksSoonAfterAStartThenBacksOff) {
  for (const auto ready_after : {0ms, 70ms, 300ms, 1500ms}) {
    Harness h;
    h.machine.check(h.now);  // starts the child
    ASSERT_EQ(h.state, SupState::Starting);
    std::vector<Clock::time_point> pings;
    Clock::time_point running_at{};
    while (h.now < h.t0 + 10s) {
      const auto wait = h.machine.wait_for_next_check(h.now);
      ASSERT_GT(wait, Clock::duration::zero());
      ASSERT_LE(wait, SupervisorMachine::kRound);  // the thread still wakes every round
      h.now += wait;
      h.world.answers_ping = h.now - h.t0 >= ready_after;
      h.world.actions.clear();
      h.machine.check(h.now);
      if (h.world.actions == "ping(3s) ") pings.push_back(h.now);
      if (h.state == SupState::Running && running_at == Clock::time_point{}) running_at = h.now;
    }
    ASSERT_NE(running_at, Clock::time_point{}) << ready_after.count();
    // Seen running within half the time the node took, plus the first look.
    EXPECT_LE(running_at - h.t0, ready_after + ready_after / 2 + 10ms) << ready_after.count();
    for (std::size_t i = 2; i < pings.size(); ++i) {
      const auto gap = pings[i] - pings[i - 1];
      EXPECT_GE(gap, pings[i - 1] - pings[i - 2]) << "looks never come closer again, ping " << i;
      EXPECT_LE(gap, 2500ms);
    }
    // A node that stays up is pinged at the usual pace afterwards: every 2 to 2.5 s.
    const auto late = std::count_if(pings.begin(), pings.end(), [&](auto t) { return t > h.t0 + 3s; });
    EXPECT_GE(late, 2);
    EXPECT_LE(late, 4);
  }
}

// However the child goes while it is still looked at quickly after its start, the thread waits a whole
// round whenever there is no child, and never zero, which would spin it at a whole core.
TEST(Supervisor, WaitsWholeRoundsOnceTheChildIsGone) {
  using C = SupervisorCommand;
  using S = SupState;
  const auto ends = [](ExitStatus st) { return [st](Harness& h) { h.world.child.emplace(std::optional(st)); }; };
  struct Row {
    const char* name;
    std::function<void(Harness&)> end;
    std::optional<S> rests;  // the state at the end, when it settles
  } rows[] = {
      {"Stop", [](Harness& h) { h.machine.command(C::Stop, h.now); }, S::Paused},
      {"SignedOut", [](Harness& h) { h.machine.command(C::SignedOut, h.now); }, S::SignedOut},
      {"Restart into a home no longer paired",
       [](Harness& h) {
         h.world.paired = false;
         h.machine.command(C::Restart, h.now);
       },
       S::Unpaired},
      {"exit 2", ends(exited(2)), S::Unpaired},
      {"exit 3", ends(exited(3)), S::Revoked},
      {"revoked.json", [&](Harness& h) { h.world.revoked = true, ends(exited(1))(h); }, S::Revoked},
      {"a crash at every start", [&](Harness& h) { h.world.ends_at_start = killed(11), ends(killed(11))(h); },
       std::nullopt},
  };
  for (const auto& row : rows) {
    Harness h;
    h.start_child();
    h.run_until(h.t0 + 20ms);
    ASSERT_TRUE(h.machine.looking_quickly()) << row.name;
    row.end(h);
    h.machine.check(h.now);
    int rounds = 0;
    while (h.now < h.t0 + 200s) {
      const auto wait = h.machine.wait_for_next_check(h.now);
      if (wait <= Clock::duration::zero()) {
        ADD_FAILURE() << row.name << ": a wait of zero " << seconds(h.now - h.t0) << " s after the start";
        break;
      }
      if (!h.world.has_child()) {
        EXPECT_EQ(wait, SupervisorMachine::kRound) << row.name;
      }
      h.now += wait;
      h.machine.check(h.now);
      ++rounds;
    }
    EXPECT_LE(rounds, 200 * 1000 / 500 + 200) << row.name;
    if (row.rests) {
      EXPECT_EQ(sup_state_name(h.state), sup_state_name(*row.rests)) << row.name;
    }
  }
}

TEST(Supervisor, BackoffFollowsItsFormula) {
  for (uint32_t n : {0u, 1u, 2u, 5u, 6u, 7u, 40u, 4000000000u}) {
    for (uint64_t nanos : {0ull, 1ull, 123456789ull, 999999999ull}) {
      for (uint32_t pid : {1u, 4242u, 4194304u}) {
        const double base = n >= 6 ? 60.0 : static_cast<double>(1u << n);
        const uint64_t x = (nanos ^ (uint64_t{pid} << 16)) * 11400714819323198485ull;
        const double u = static_cast<double>((x >> 11) % 1000000) / 1e6;
        const double got = std::chrono::duration<double>(restart_backoff(n, nanos, pid)).count();
        EXPECT_NEAR(got, base * (0.8 + 0.4 * u), 1e-6) << n << " " << nanos << " " << pid;
        EXPECT_GE(got, base * 0.8 - 1e-6);
        EXPECT_LE(got, base * 1.2 + 1e-6);
      }
    }
  }
  const double d = std::chrono::duration<double>(restart_backoff(40)).count();
  EXPECT_GE(d, 48.0);
  EXPECT_LE(d, 72.0);
}

TEST(Supervisor, NamesItsStates) {
  const std::pair<SupState, std::pair<const char*, const char*>> names[] = {
      {SupState::Unpaired, {"unpaired", "Unpaired"}}, {SupState::Revoked, {"revoked", "Revoked"}},
      {SupState::Starting, {"starting", "Starting"}}, {SupState::Running, {"running", "Running"}},
      {SupState::Backoff, {"backoff", "Backoff"}},    {SupState::Paused, {"paused", "Paused"}},
      {SupState::External, {"external", "External"}}, {SupState::Missing, {"missing", "Missing"}},
      {SupState::Stopped, {"stopped", "Stopped"}},    {SupState::SignedOut, {"signed_out", "SignedOut"}},
  };
  for (const auto& [s, n] : names) {
    EXPECT_EQ(sup_state_name(s), n.first);
    EXPECT_EQ(sup_state_display_name(s), n.second);
  }
}

TEST(Supervisor, WritesTheStopReason) {
  test::TempDir home;
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  write_stop_reason(home.path(), StopReason::AppQuit);
  const std::string text = test::file_text(home / "stop-reason.json");
  ASSERT_TRUE(text.starts_with("{\"at\":")) << text;
  EXPECT_TRUE(text.ends_with(",\"reason\":\"app_quit\"}")) << text;
  const Json doc = Json::parse(text);
  EXPECT_TRUE(doc["at"].is_number_float());
  EXPECT_NEAR(doc["at"].get<double>(), before, 5.0);
  // Written whole through a private sibling: nothing else is left in the folder, and only the owner
  // may read the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(std::filesystem::status(home / "stop-reason.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  write_stop_reason(home.path(), StopReason::AppRestarted);
  EXPECT_EQ(Json::parse(test::file_text(home / "stop-reason.json"))["reason"], "app_restarted");
  write_stop_reason(home / "absent", StopReason::SignedOut);  // the folder is not created
  EXPECT_FALSE(std::filesystem::exists(home / "absent"));

  // A state without a node home (as in a harness) leaves the working folder alone.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  std::filesystem::remove(home / "stop-reason.json");
  write_stop_reason({}, StopReason::SignedOut);
  EXPECT_FALSE(std::filesystem::exists(home / "stop-reason.json"));
  std::filesystem::current_path(cwd);
}

// The states a real supervisor thread enters, for waiting on them.
struct Observed {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SupState> seen;

  StateObserver observer() {
    return [this](SupState s) {
      std::lock_guard lock(mutex);
      seen.push_back(s);
      cv.notify_all();
    };
  }
  bool reached(SupState s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
  }
};

// The real thread: observer calls for each change only, commands through the channel, stop_node.
TEST(Supervisor, ThreadStopsOnShutdown) {
  test::TempDir home;
  Observed observed;
  AppState state;
  state.node_home = {home / "node", {}};
  SupervisorConfig config{state.node_home, home / "node.log", home / "no-such-program", true, {}};
  state.supervisor = spawn_supervisor(config, observed.observer());
  EXPECT_TRUE(state.supervisor.send(SupervisorCommand::Stop));
  ASSERT_TRUE(observed.reached(SupState::Paused));

  stop_node(state, StopReason::AppQuit);
  EXPECT_EQ(state.supervisor.state(), SupState::Stopped);
  EXPECT_FALSE(state.supervisor.send(SupervisorCommand::Start));
  EXPECT_FALSE(std::filesystem::exists(home / "node")) << "the node home is not created";
  {
    std::lock_guard lock(observed.mutex);
    EXPECT_EQ(observed.seen, (std::vector<SupState>{SupState::Paused, SupState::Stopped}));
  }
  // Once stopped, stop_node writes the reason and returns at once.
  std::filesystem::create_directories(home / "node");
  stop_node(state, StopReason::AppRestarted);
  EXPECT_EQ(Json::parse(test::file_text(home / "node" / "stop-reason.json"))["reason"], "app_restarted");
}

// stop_node's wait on a clock of the test's: it returns at the first look that finds "stopped", and
// gives up after 6 s on a supervisor that never gets there.
TEST(Supervisor, StopWaitEndsWhenStoppedOrAfterSixSeconds) {
  Clock::time_point fake = Clock::time_point{} + 1000s;
  const auto now = [&] { return fake; };
  std::vector<Clock::duration> sleeps;

  const auto never = SupervisorHandle::unattended(SupState::Paused);
  EXPECT_FALSE(wait_until_stopped(never, now, [&](Clock::duration d) { sleeps.push_back(d), fake += d; }));
  EXPECT_EQ(sleeps.size(), 120u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 50ms; }));

  // A real thread that stops while the wait sleeps: the sleep lasts until it has.
  test::TempDir home;
  Observed observed;
  const auto supervisor =
      spawn_supervisor({{home / "node", {}}, {}, home / "no-such-program", true, {}}, observed.observer());
  supervisor.send(SupervisorCommand::Stop);
  ASSERT_TRUE(observed.reached(SupState::Paused));
  supervisor.send(SupervisorCommand::Shutdown);
  sleeps.clear();
  EXPECT_TRUE(wait_until_stopped(supervisor, now, [&](Clock::duration d) {
    sleeps.push_back(d), fake += d;
    EXPECT_TRUE(observed.reached(SupState::Stopped));
  }));
  EXPECT_LE(sleeps.size(), 1u) << "the first look after the stop returns";

  sleeps.clear();
  EXPECT_TRUE(wait_until_stopped(SupervisorHandle::detached(SupState::Stopped), now,
                                 [&](Clock::duration d) { sleeps.push_back(d), fake += d; }));
  EXPECT_TRUE(sleeps.empty());
}

}  // namespace
}  // namespace quvo
