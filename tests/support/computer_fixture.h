#pragma once
// Shared ground of the computer-access tests: a node home paired for the test's backend, the host's
// data folder beside its log folder, an AppState over both whose supervisor keeps what it is sent,
// the real quvo-node (or the fake one for faults) running on that home, the command bodies called as
// the dispatcher calls them, and the dialogs answered by script.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "computer/access_dialogs.h"
#include "core/commands.h"
#include "core/state.h"
#include "node/nodeproc.h"
#include "node/supervisor.h"
#include "support/node_harness.h"

namespace quvo::test {

inline constexpr const char* kTestApi = "http://127.0.0.1:8000";

inline fs::path fake_node_program() { return fs::path(QUVO_FIXTURES_DIR) / "fake-node.mjs"; }

// The node program the host runs for sub-commands, as QUVO_NODE_BIN names it.
inline void use_node_program(const fs::path& program) { ::setenv("QUVO_NODE_BIN", program.c_str(), 1); }

// The process has ended (a zombie counts as ended) within `timeout`.
inline bool process_gone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The answer of a command body: its JSON on success, else "error: " and the sentence.
inline std::string outcome_text(const Outcome& outcome) {
  if (!outcome) return "error: " + outcome.error();
  return outcome->json.dump();
}

// Answers the dialogs in order and keeps what each one asked.
class ScriptedDialogs {
 public:
  ScriptedDialogs() {
    previous_ = replace_dialogs({[this](const std::string& title) {
                                   std::lock_guard lock(mutex_);
                                   asked_.push_back("folder: " + title);
                                   auto next = folders_.empty() ? std::optional<std::string>() : folders_.front();
                                   if (!folders_.empty()) folders_.pop_front();
                                   return next;
                                 },
                                 [this](const platform::MessageOptions& options) {
                                   std::lock_guard lock(mutex_);
                                   asked_.push_back("confirm: " + options.title);
                                   messages_.push_back(options);
                                   const bool yes = !answers_.empty() && answers_.front();
                                   if (!answers_.empty()) answers_.pop_front();
                                   return yes;
                                 }});
  }
  ~ScriptedDialogs() { replace_dialogs(std::move(previous_)); }
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  void pick(std::optional<std::string> folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
  }
  void answer(bool accept) {
    std::lock_guard lock(mutex_);
    answers_.push_back(accept);
  }
  // What was asked since the last call: "folder: <title>" or "confirm: <title>".
  std::vector<std::string> take_asked() {
    std::lock_guard lock(mutex_);
    return std::exchange(asked_, {});
  }
  std::vector<platform::MessageOptions> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  DialogSeam previous_;
  std::mutex mutex_;
  std::deque<std::optional<std::string>> folders_;
  std::deque<bool> answers_;
  std::vector<std::string> asked_;
  std::vector<platform::MessageOptions> messages_;
};

// A root folder holding the node home ("home") and the host's data folder ("data", with "data/logs").
class ComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(root_ / "data" / "logs");
    state_ = std::make_shared<AppState>();
    state_->node_home = {home_, kTestApi};
    state_->data_dir = root_ / "data";
    state_->log_dir = root_ / "data" / "logs";
    state_->supervisor = SupervisorHandle::unattended(SupState::Running);
    use_node_program(node_program());
  }
  void TearDown() override { node_.reset(); }

  // The state `login` leaves for this backend.
  void pair() {
    write_paired(home_);
    write_file(home_ / "config.json", NJson{{"api_url", kTestApi}}.dump());
  }
  // Starts `program run` on the home and waits until it answers.
  void start_node(const fs::path& program = node_program(), std::map<std::string, std::string> env = {}) {
    node_ = std::make_unique<RunningNode>(home_, std::move(env), program);
    ASSERT_TRUE(node_->wait_ready()) << node_->log();
  }
  void stop_running_node() { node_.reset(); }

  // Calls a command body with these arguments, in its row's order, named as the dispatcher names them
  // after reading them.
  Outcome call(Body body, std::vector<ArgValue> args = {}) {
    Invocation inv;
    inv.state = state_;
    for (const auto& row : command_table()) {
      if (row.body != body) continue;
      inv.name = row.name;
      for (std::size_t i = 0; i < args.size() && i < row.args.size(); ++i)
        inv.args.push_back({row.args[i].key, row.args[i].kind, std::move(args[i])});
    }
    return body(inv);
  }
  std::string call_text(Body body, std::vector<ArgValue> args = {}) {
    return outcome_text(call(body, std::move(args)));
  }

  // Runs `call`, which has the fake node run a sub-command that never ends (fake-node-cli.json
  // {"hang": true}), under a short time limit. A busy machine may not even have started the fake
  // within the limit, and such a run shows nothing: it is repeated, with twice the limit, until the
  // fake had reached its hang (its helper's pid written) when it was cut short. `call` sets up all it
  // needs each time. The usual limit holds again afterwards, even when the test fails on the way.
  template <class Call>
  auto call_hung_node(Call call) {
    using std::chrono::seconds;
    struct Restore {
      ~Restore() { set_node_cli_time_limit_for_tests(seconds(60)); }
    } restore;
    for (std::chrono::milliseconds limit = seconds(3);; limit *= 2) {
      fs::remove(home_ / "fake-node-helper.pid");
      set_node_cli_time_limit_for_tests(limit);
      auto outcome = call();
      if (fs::exists(home_ / "fake-node-helper.pid") || limit >= seconds(24)) return outcome;
    }
  }
  // The pid of the hung fake node's helper, or -1 when it never started.
  pid_t hung_helper() const {
    const std::string pid = file_text(home_ / "fake-node-helper.pid");
    return pid.empty() ? -1 : static_cast<pid_t>(std::stol(pid));
  }

  std::string folders_off() const { return file_text(root_ / "data" / "folders-off.json"); }
  std::vector<SupervisorCommand> sent() { return state_->supervisor.take_queued_for_tests(); }

  TempDir root_ = make_temp_dir("computer");
  fs::path home_ = root_ / "home";
  std::shared_ptr<AppState> state_;
  std::unique_ptr<RunningNode> node_;
};

}  // namespace quvo::test
