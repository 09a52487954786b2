// Apps, browsers, asking first, stop and resume, the runner, coding keys and the factory bridge:
// each command against the real node, read back from the node's own status; the fake node for the
// answers an older or stricter node gives, and to see the exact requests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "computer/approver.h"
#include "core/command_bodies.h"
#include "platform/base/log.h"
#include "support/computer_fixture.h"

namespace quvo::test {
namespace {

using enum SupervisorCommand;

class ComputerApps : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    const fs::path apps = root_ / "share" / "applications";
    fs::create_directories(apps);
    for (const auto& [id, name] :
         std::vector<std::pair<std::string, std::string>>{{"org.example.Editor", "Editor"},
                                                          {"org.example.Viewer", "Viewer"},
                                                          {"dev.morlu.desktop", "Quvo AI"},
                                                          {"com.drivekit.agent", "Automation Driver"}})
      write_file(apps / (id + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + name + "\n");
    // A Chrome the node can find, so it lets its own Chrome window be switched on.
    fs::create_directories(root_ / "bin");
    write_file(root_ / "bin" / "chromium", "#!/bin/sh\n");
    fs::permissions(root_ / "bin" / "chromium", fs::perms::owner_all);
    // XDG_DATA_HOME points at a folder SetUp never creates, and the test's bin folder comes first
    // on PATH.
    node_env_ = {{"XDG_DATA_DIRS", (root_ / "share").string()},
                 {"XDG_DATA_HOME", (root_ / "none").string()},
                 {"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")}};
  }
  // Asks the node for its status on every call, so each read-back shows the state after the step
  // that just ran.
  Json computer() { return node_->result("status")["computer"]; }
  // Reads the fake node's request log, one JSON object per line, and drops "id" and "token"
  // because they change on every call.
  std::vector<std::string> fake_requests() {
    std::vector<std::string> lines;
    std::istringstream in(file_text(home_ / "fake-node-requests.log"));
    for (std::string line; std::getline(in, line);) {
      Json request = Json::parse(line);
      request.erase("id");
      request.erase("token");
      lines.push_back(request.dump());
    }
    // The log is deleted after reading, so the next case sees only its own requests.
    fs::remove(home_ / "fake-node-requests.log");
    return lines;
  }
  std::map<std::string, std::string> node_env_;
};

// The steps run in order on one node and each depends on what the one before left behind.
TEST_F(ComputerApps, EachChangeIsReadBackFromTheRealNode) {
  pair();
  start_node(node_program(), node_env_);
  struct Step {
    std::string name;
    Body body;
    std::vector<ArgValue> args;
    std::string answer;
    std::function<Json()> read_back;  // what the node reports afterwards
    std::string node_reports;
    // Supervisor commands the step must send; only switching the app's own browser window on or
    // off sends a restart.
    std::vector<SupervisorCommand> sent = {};
  } steps[] = {
      {"allow one app",
       cmd::computer_set_app,
       {std::string("org.example.Editor"), true},
       "null",
       [&] { return computer()["apps"]; },
       R"(["org.example.Editor"])"},
      {"the same app in other letters replaces it",
       cmd::computer_set_app,
       {std::string("ORG.example.EDITOR"), true},
       "null",
       [&] { return computer()["apps"]; },
       R"(["ORG.example.EDITOR"])"},
      {"never the host",
       cmd::computer_set_app,
       {std::string("dev.morlu.desktop"), true},
       "error: That app can never be allowed.",
       [&] { return computer()["apps"]; },
       R"(["ORG.example.EDITOR"])"},
      {"never the automation driver",
       cmd::computer_set_app,
       {std::string("COM.drivekit.agent"), true},
       "error: That app can never be allowed.",
       [&] { return computer()["apps"]; },
       R"(["ORG.example.EDITOR"])"},
      {"disallowing needs no check",
       cmd::computer_set_app,
       {std::string("org.example.editor"), false},
       "null",
       [&] { return computer()["apps"]; },
       "[]"},
      {"allow all: never the never-allowed ones",
       cmd::computer_allow_all,
       {},
       R"({"allowed":2,"never":2})",
       [&] { return computer()["apps"]; },
       R"(["org.example.Editor","org.example.Viewer"])"},
      {"a browser id in other letters",
       cmd::computer_set_browser,
       {std::string("Safari"), true},
       "error: Only Safari or the Quvo Chrome window can be switched on here.",
       [&] { return node_->result("status")["browsers"]; },
       "[]"},
      {"its own Chrome window on",
       cmd::computer_set_browser,
       {std::string("quvo-chrome"), true},
       R"(["quvo-chrome"])",
       [&] { return node_->result("status")["browsers"]; },
       R"(["quvo-chrome"])",
       {Restart}},
      {"Safari is not on this computer",
       cmd::computer_set_browser,
       {std::string("safari"), true},
       "error: Safari is not available on this computer.",
       [&] { return node_->result("status")["browsers"]; },
       R"(["quvo-chrome"])"},
      {"its own Chrome window off",
       cmd::computer_set_browser,
       {std::string("quvo-chrome"), false},
       "[]",
       [&] { return node_->result("status")["browsers"]; },
       "[]",
       {Restart}},
      {"stop asking first",
       cmd::computer_set_approval,
       {false},
       "null",
       [&] { return computer()["approval"]; },
       "false"},
      {"ask first", cmd::computer_set_approval, {true}, "null", [&] { return computer()["approval"]; }, "true"},
      {"stop", cmd::computer_stop, {}, "null", [&] { return computer()["stopped"]; }, "true"},
      {"resume", cmd::computer_resume, {}, "null", [&] { return computer()["stopped"]; }, "false"},
      {"runner status",
       cmd::runner_status,
       {},
       R"({"enabled":false,"preferred":false,"state":"off","detail":""})",
       [&] { return node_->result("runner.status")["enabled"]; },
       "false"},
      {"runner on",
       cmd::runner_set,
       {true},
       R"({"enabled":true,"preferred":false,"state":"error","detail":"This computer cannot take runs: the node is not connected to the service."})",
       [&] { return node_->result("runner.status")["enabled"]; },
       "true"},
      {"runner preferred",
       cmd::runner_set_preferred,
       {true},
       R"({"enabled":true,"preferred":true,"state":"error","detail":"This computer cannot take runs: the node is not connected to the service."})",
       [&] { return node_->result("runner.status")["preferred"]; },
       "true"},
      {"no coding keys", cmd::coding_keys, {}, "{}", [&] { return node_->result("coder.keys"); }, "{}"},
      {"a coding key",
       cmd::coding_key_set,
       {std::string("claude"), std::string(" sk-test-0123456789 ")},
       R"({"claude":true})",
       [&] { return node_->result("coder.keys"); },
       R"({"claude":true})"},
      {"a coding key the node refuses",
       cmd::coding_key_set,
       {std::string("claude"), std::string("sk-\x01")},
       "error: That key is not valid.",
       [&] { return node_->result("coder.keys"); },
       R"({"claude":true})"},
      {"checking the key",
       cmd::coding_key_check,
       {std::string("claude")},
       R"({"ok":false,"ms":0,"message":"The key is saved, but this computer cannot reach the agent's service to check it."})",
       [&] { return node_->result("coder.keys"); },
       R"({"claude":true})"},
      {"clearing it",
       cmd::coding_key_clear,
       {std::string("claude")},
       "{}",
       [&] { return node_->result("coder.keys"); },
       "{}"},
      {"factory bridge",
       cmd::factory_bridge,
       {std::string("https://factory.example")},
       "null",
       [&] { return node_->result("coder.keys"); },
       "{}"},
  };
  // Each step checks three things: the command's answer, what the node reports afterwards, and the
  // supervisor commands sent.
  for (auto& step : steps) {
    EXPECT_EQ(call_text(step.body, step.args), step.answer) << step.name;
    EXPECT_EQ(step.read_back().dump(), step.node_reports) << step.name;
    EXPECT_EQ(sent(), step.sent) << step.name;
  }
  // The node's own key file must be an empty object after the key is cleared.
  const auto keys = file_text(home_ / "coder-keys.json");
  EXPECT_EQ(Json::parse(keys), Json::object()) << "cleared on the node";
}

TEST_F(ComputerApps, RequestsAndRefusalsOfOtherNodes) {
  pair();
  // Each op gets a fixed reply, so the host's handling of old-op errors, refusal codes and
  // malformed lists can be checked.
  write_file(home_ / "fake-node-answers.json", R"({
    "runner.set": {"ok": false, "error": "unknown op: runner.set", "code": "unknown_op"},
    "coder.keys": {"ok": false, "error": "unknown op: coder.keys"},
    "factory.bridge": {"ok": true, "result": {"bridge": "up"}},
    "apps.installed": {"ok": true, "result": {"apps": [{"id": "b"}, {"id": "a"}, {"id": "b"}, {"id": "dev.pelkin.x"}]}},
    "apps.set": {"ok": true, "result": {"apps": ["a"]}},
    "status": {"ok": true, "result": {"computer": {"apps": ["keep", 7, "Drop"]}}},
    "approval.set": {"ok": false, "error": "This change needs the approval key of this computer.", "code": "proof_required"},
    "resume": {"ok": false, "error": "busy", "code": "other"},
    "browsers.set": {"ok": false, "error": "browsers.set needs one of: safari", "code": "bad_params"}})");
  start_node(fake_node_program());
  // Requests made while the node starts are removed, so the first case sees only its own.
  fs::remove(home_ / "fake-node-requests.log");
  struct Case {
    std::string name;
    Body body;
    std::vector<ArgValue> args;
    std::string answer;
    std::vector<std::string> requests;  // without "id" and "token"
  } cases[] = {
      {"an older runner",
       cmd::runner_set,
       {true},
       "error: Update the Quvo AI app to run Quvo on this computer.",
       {R"({"on":true,"op":"runner.set"})"}},
      {"an older runner, preferred",
       cmd::runner_set_preferred,
       {false},
       "error: Update the Quvo AI app to use this.",
       {R"({"op":"runner.set","preferred":false})"}},
      {"no coding keys yet",
       cmd::coding_keys,
       {},
       "error: Update the Quvo AI app to add API keys.",
       {R"({"op":"coder.keys"})"}},
      {"the bridge gets one origin in a list",
       cmd::factory_bridge,
       {std::string("https://f.example")},
       R"({"bridge":"up"})",
       {R"({"op":"factory.bridge","origins":["https://f.example"]})"}},
      {"allow all sends the installed ids in order",
       cmd::computer_allow_all,
       {},
       R"({"allowed":1,"never":3})",
       {R"({"op":"apps.installed"})", R"({"apps":["b","a","b"],"op":"apps.set"})"}},
      {"one app: the current list changed",
       cmd::computer_set_app,
       {std::string("drop"), true},
       "null",
       {R"({"fresh":false,"op":"status"})", R"({"apps":["keep","drop"],"op":"apps.set"})"}},
      {"proof demanded without a key",
       cmd::computer_set_approval,
       {true},
       "error: " + std::string(kKeyNotSetUp),
       {R"({"on":true,"op":"approval.set"})"}},
      {"another refusal", cmd::computer_resume, {}, "error: busy", {R"({"op":"resume"})"}},
      {"a node that does not know this browser",
       cmd::computer_set_browser,
       {std::string("quvo-chrome"), false},
       "error: Update the Quvo AI app to turn on its own Chrome window.",
       {R"({"browser":"quvo-chrome","on":false,"op":"browsers.set"})"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_text(c.body, c.args), c.answer) << c.name;
    EXPECT_EQ(fake_requests(), c.requests) << c.name;
  }
  // None of these cases sends a supervisor command.
  EXPECT_EQ(sent(), std::vector<SupervisorCommand>{});

  // "unknown op" for browsers reads the same whichever way the switch goes.
  write_file(home_ / "fake-node-answers.json", R"({"browsers.set": {"ok": false, "error": "unknown op: browsers.set"},
    "apps.installed": {"ok": false, "error": "cannot list"}, "runner.status": "garbage\n"})");
  EXPECT_EQ(call_text(cmd::computer_set_browser, {std::string("safari"), true}),
            "error: Update the Quvo AI app to turn on Safari.");
  // Without the node's list, allowing all would take every app away: nothing is sent.
  EXPECT_EQ(call_text(cmd::computer_allow_all), "error: cannot list");
  EXPECT_EQ(call_text(cmd::runner_status), "null");
  // A failed apps.installed stops allow-all before any apps.set, so the log holds only the three
  // requests listed here.
  EXPECT_EQ(fake_requests(), (std::vector<std::string>{R"({"browser":"safari","on":true,"op":"browsers.set"})",
                                                       R"({"op":"apps.installed"})", R"({"op":"runner.status"})"}));
}

// No node is started here: every command answers that the helper is not running, except
// runner_status, which answers null.
TEST_F(ComputerApps, WithoutARunningNode) {
  const std::string not_running = "error: The Quvo AI helper is not running.";
  struct Case {
    const char* name;
    Body body;
    std::vector<ArgValue> args;
    std::string answer;
  } cases[] = {
      {"set app", cmd::computer_set_app, {std::string("a"), true}, not_running},
      {"allow all", cmd::computer_allow_all, {}, not_running},
      {"browser", cmd::computer_set_browser, {std::string("safari"), false}, not_running},
      {"approval", cmd::computer_set_approval, {true}, not_running},
      {"stop", cmd::computer_stop, {}, not_running},
      {"resume", cmd::computer_resume, {}, not_running},
      {"runner status", cmd::runner_status, {}, "null"},
      {"runner", cmd::runner_set, {true}, not_running},
      {"coding keys", cmd::coding_keys, {}, not_running},
      {"key check", cmd::coding_key_check, {std::string("claude")}, not_running},
      {"bridge", cmd::factory_bridge, {std::string("https://f.example")}, not_running},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(c.body, c.args), c.answer) << c.name;
  EXPECT_EQ(sent(), std::vector<SupervisorCommand>{});
}

// Keys and tokens travel to the node and back, but no log of the host or the node ever holds one.
TEST_F(ComputerApps, NoKeyOrTokenInAnyLog) {
  // The host's log goes into a folder under the temporary root, and it is searched together with
  // the node's home.log.
  platform::init_logger({.dir = root_ / "data" / "logs", .base_name = "quvo"});
  pair();
  start_node(node_program(), node_env_);
  const std::string token = node_->token();
  const std::string key = "sk-live-4f1c2e9a7d";
  // The calls include a bad agent name and a key with a control byte, so failure paths are
  // searched for the key as well as success paths.
  for (const auto& [body, args] :
       std::vector<std::pair<Body, std::vector<ArgValue>>>{{cmd::coding_key_set, {std::string("claude"), key}},
                                                           {cmd::coding_key_set, {std::string("bad agent!"), key}},
                                                           {cmd::coding_key_set, {std::string("codex"), key + "\x01"}},
                                                           {cmd::coding_key_check, {std::string("claude")}},
                                                           {cmd::coding_keys, {}},
                                                           {cmd::coding_key_clear, {std::string("claude")}}})
    (void)call(body, args);
  // This line proves the logs are being written, so an absent key cannot come from empty logs.
  platform::log_info("quvo_desktop_lib", "the log is written");
  // The node is stopped before its log is read.
  stop_running_node();
  std::string logs = file_text(root_ / "home.log");
  for (const auto& entry : fs::directory_iterator(root_ / "data" / "logs")) logs += file_text(entry.path());
  ASSERT_NE(logs.find("the log is written"), std::string::npos);
  EXPECT_EQ(logs.find(key), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
}

}  // namespace
}  // namespace quvo::test
