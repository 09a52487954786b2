// Removing this computer: the confirmation, the stop, the markers, and the node's `logout` with each
// way it can end (the real node's sign-out, the fake node for other exit codes and a hang).
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/command_bodies.h"
#include "node/nodeproc.h"
#include "node/poller.h"
#include "program/remove_computer.h"
#include "support/computer_fixture.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;
using enum SupervisorCommand;

// Adds nothing to ComputerTest; the name only groups these tests under their own suite.
class RemoveComputer : public ComputerTest {};

TEST_F(RemoveComputer, ConfirmationThenLogoutEndingEachWay) {
  ScriptedDialogs dialogs;
  // A folder and a script with no execute bit stand for two kinds of unusable node program path,
  // next to a path that does not exist.
  const fs::path folder = root_ / "a-folder";
  const fs::path plain = root_ / "not-executable";
  fs::create_directories(folder);
  write_file(plain, "#!/bin/sh\nexit 4\n");
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  // Each row sets the node program, the fake node's plan, the dialog's answer, the text the
  // command must return, and whether the fake node's log records a logout.
  struct Case {
    std::string name;
    fs::path program;
    std::string plan;  // fake-node-cli.json
    bool confirm;
    std::string answer;
    bool logout_ran;
  } cases[] = {
      {"declined", fake_node_program(), R"({"code": 4})", false, "null", false},
      {"signed out", fake_node_program(), R"({"code": 0})", true, "null", true},
      {"another code", fake_node_program(), R"({"code": 3, "out": "partly"})", true, "null", true},
      {"signed out here only", fake_node_program(), R"({"code": 4})", true, "\"devices.signOutPartial\"", true},
      {"a hung node", fake_node_program(), R"({"hang": true})", true,
       "error: The Quvo AI helper did not answer in time.", true},
      {"no program", root_ / "missing", "", true, "error: The Quvo AI helper is missing from this installation.",
       false},
      {"a folder as program", folder, "", true, "error: The Quvo AI helper is missing from this installation.", false},
      {"not executable", plain, "", true, "error: permission denied", false},
  };
  for (const auto& c : cases) {
    // Clears the markers, the fake node's log, the queued questions and the recorded commands, so
    // the checks after the call see only this run's effects.
    auto remove = [&] {
      // A repeated run of the hung case starts afresh.
      fs::remove(home_ / "stop-reason.json");
      fs::remove(home_ / "setup-done");
      fs::remove(home_ / "fake-node-cli.log");
      dialogs.take_asked();
      sent();
      write_file(home_ / "fake-node-cli.json", c.plan);
      use_node_program(c.program);
      dialogs.answer(c.confirm);
      return call_text(cmd::remove_computer);
    };
    // Only the plan {"hang": true} contains "hang", so only that case goes through call_hung_node,
    // which is handed the whole lambda rather than its result.
    const bool hangs = c.plan.find("hang") != std::string::npos;
    EXPECT_EQ(hangs ? call_hung_node(remove) : remove(), c.answer) << c.name;
    // The confirmation is asked in every case, even where no program can start, so the dialog
    // comes before any check of the node program.
    EXPECT_EQ(dialogs.take_asked(), std::vector<std::string>{"confirm: Sign out this computer?"}) << c.name;
    EXPECT_EQ(file_text(home_ / "fake-node-cli.log"), c.logout_ran ? "[\"logout\"]\n" : "") << c.name;
    // A confirmed removal stays in effect, whatever the logout gave.
    EXPECT_EQ(sent(), c.confirm ? std::vector{Stop} : std::vector<SupervisorCommand>{}) << c.name;
    // Only a confirmed removal writes setup-done, as "1\n".
    EXPECT_EQ(file_text(home_ / "setup-done"), c.confirm ? "1\n" : "") << c.name;
    const std::string reason = file_text(home_ / "stop-reason.json");
    // An absent reason file reads as empty text and is not parsed, so a declined run compares ""
    // with "".
    EXPECT_EQ(reason.empty() ? "" : Json::parse(reason).value("reason", ""), c.confirm ? "signed_out" : "") << c.name;
  }
  // The hung case leaves a helper process behind, and it must be gone within 20 seconds.
  ASSERT_GT(hung_helper(), 0);
  EXPECT_TRUE(process_gone(hung_helper(), 20s));

  // An existing marker is left as it is; the app's own signed-out marker is not the node's business.
  write_file(home_ / "setup-done", "kept");
  // An empty plan makes the fake node answer as the "signed out" row did, giving "null".
  write_file(home_ / "fake-node-cli.json", "{}");
  use_node_program(fake_node_program());
  dialogs.answer(true);
  EXPECT_EQ(call_text(cmd::remove_computer), "null");
  EXPECT_EQ(file_text(home_ / "setup-done"), "kept");
  EXPECT_FALSE(fs::exists(root_ / "data" / "signed-out"));

  // messages() holds the dialogs of the whole test, so asked[0] is the confirmation from the first
  // case.
  const auto asked = dialogs.messages();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].text, "Quvo will no longer be able to use this computer until you connect it again.");
  EXPECT_EQ(asked[0].kind, platform::MessageKind::Warning);
  EXPECT_EQ(asked[0].accept_label, "Sign out");
  EXPECT_EQ(asked[0].reject_label, "Cancel");
}

// The whole road with the real node under a real supervisor: the node is stopped, signs itself out,
// and the next poll tells the windows.
TEST_F(RemoveComputer, SignsOutTheRealNode) {
  ScriptedDialogs dialogs;
  pair();
  // tokens.json is written after pair() so the node finds credentials in its home when the
  // supervisor starts it.
  write_file(home_ / "tokens.json", "{}");
  std::mutex mutex;
  std::condition_variable cv;
  // The supervisor's callback appends every state under the mutex and wakes reached, which checks
  // whether a state was ever seen, not only whether it is the latest.
  std::vector<SupState> seen;
  state_->supervisor = spawn_supervisor(
      {state_->node_home, root_ / "data" / "logs" / "node.log", node_program(), true, {}}, [&](SupState s) {
        std::lock_guard lock(mutex);
        seen.push_back(s);
        cv.notify_all();
      });
  auto reached = [&](SupState s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
  };
  ASSERT_TRUE(reached(SupState::Running)) << file_text(root_ / "data" / "logs" / "node.log");
  // The first poll must show the node paired and reachable, so the change seen later comes from
  // the removal.
  const PollOutcome before = poll_once(*state_, true);
  ASSERT_TRUE(before.snapshot.paired && before.snapshot.reachable);

  dialogs.answer(true);
  // The real node's sign-out gives the same answer as the fake node's exit code 4 in the first
  // test.
  EXPECT_EQ(call_text(cmd::remove_computer), "\"devices.signOutPartial\"");
  EXPECT_TRUE(reached(SupState::Paused));
  for (const char* gone : {"paired.json", "tokens.json", "link.json"}) EXPECT_FALSE(fs::exists(home_ / gone)) << gone;
  EXPECT_TRUE(fs::exists(home_ / "setup-done"));
  EXPECT_TRUE(fs::exists(home_ / "config.json")) << "the node's settings are kept";
  EXPECT_NE(file_text(root_ / "data" / "logs" / "node.log").find("stopping: the app signed out"), std::string::npos);

  const PollOutcome after = poll_once(*state_, true);
  // changed must be true, because the snapshot differs from the one the earlier poll returned.
  EXPECT_TRUE(after.changed) << "the windows hear of it";
  EXPECT_EQ(
      to_json(after.snapshot).dump(),
      R"({"helper":"paused","paired":false,"reachable":false,"status":null,"approvals":0,"tray":"not_connected","revoked":false,"link":null})");
  // Stops the supervised node through the app-quit path, so it does not outlive the test.
  stop_node(*state_, StopReason::AppQuit);
}

}  // namespace
}  // namespace quvo::test
