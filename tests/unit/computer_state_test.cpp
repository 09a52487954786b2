// The computer-access state: the readers of the node's answers, and computer_state against the real
// node (the fake one only for an unreadable answer, odd values and a hung `workspaces list`).
#include <gtest/gtest.h>

#include "computer/access_state.h"
#include "core/command_bodies.h"
#include "node/nodeproc.h"
#include "support/computer_fixture.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

TEST(ComputerStateReaders, ActivityOfTheLastDayAtMostEightLines) {
  const double now = 1'000'000;
  auto item = [](Json ts, Json tool, Json summary = nullptr) {
    Json it{{"ts", ts}, {"tool", tool}};
    if (!summary.is_null()) it["summary"] = summary;
    return it;
  };
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(item(now - 3600 + i, "t" + std::to_string(i), "s"));
  const std::string long_summary(100, 'x');
  struct Case {
    const char* name;
    Json activity;
    std::vector<std::string> lines;
  } cases[] = {
      {"not an array", Json{{"ts", now}}, {}},
      {"ten of the last hour: the last eight",
       ten,
       {"t2 · s", "t3 · s", "t4 · s", "t5 · s", "t6 · s", "t7 · s", "t8 · s", "t9 · s"}},
      {"exactly a day old, an hour ahead, a string ts",
       Json::array({item(now - 86'400, "old"), item(now + 3600, "ahead", "soon"), item(std::to_string(now), "str")}),
       {"ahead · soon"}},
      {"no tool, a number summary, a fraction ts, a long summary",
       Json::array({Json{{"ts", now}, {"summary", "x"}}, item(now, "n", 5), item(now - 0.5, "f", "é"),
                    item(now, "long", long_summary)}),
       {"n · ", "f · é", "long · " + std::string(80, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(accessed_today(c.activity, now), c.lines) << c.name;
}

TEST(ComputerStateReaders, InstalledAppsAndTheNeverAllowedList) {
  struct Case {
    const char* name;
    Json entry;
    std::optional<InstalledApp> app;
  } cases[] = {
      {"plain",
       {{"id", "org.example.Editor"}, {"name", "Editor"}},
       InstalledApp{"org.example.Editor", "Editor", false}},
      {"the host in other letters, no name",
       {{"id", "Dev.Morlu.MAC"}},
       InstalledApp{"Dev.Morlu.MAC", "Dev.Morlu.MAC", true}},
      {"a prefix of the maker",
       {{"id", "com.pelkin.tool"}, {"name", 7}},
       InstalledApp{"com.pelkin.tool", "com.pelkin.tool", true}},
      {"the automation driver",
       {{"id", "com.drivekit.agent"}},
       InstalledApp{"com.drivekit.agent", "com.drivekit.agent", true}},
      {"never as a string counts for nothing", {{"id", "a"}, {"never", "true"}}, InstalledApp{"a", "a", false}},
      {"the node's own never", {{"id", "b"}, {"never", true}}, InstalledApp{"b", "b", true}},
      {"a lookalike is allowed", {{"id", "dev.morlux.app"}}, InstalledApp{"dev.morlux.app", "dev.morlux.app", false}},
      {"no string id", {{"id", 4}}, std::nullopt},
      {"not an object", Json::array({"a"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_installed_app(c.entry), c.app) << c.name;
}

TEST(ComputerStateReaders, FoldersFromTheWorkspaceListAndTheSwitchedOffSet) {
  EXPECT_EQ(workspace_paths("(no workspaces)\n\n  \n"), std::vector<std::string>{});
  EXPECT_EQ(workspace_paths("  /a b\r\n/c\n(no workspaces) \n/d"), (std::vector<std::string>{"/a b", "/c", "/d"}));
  EXPECT_EQ(build_folders({"/w", "/a", "/w"}, {"/a", "/off", "/w/"}),
            (std::vector<Folder>{{"/w", true}, {"/a", true}, {"/w", true}, {"/off", false}, {"/w/", false}}));
  EXPECT_EQ(string_list(nullptr), std::vector<std::string>{});
  const Json mixed = Json::array({"a", 3, nullptr, "b"});
  EXPECT_EQ(string_list(&mixed), (std::vector<std::string>{"a", "b"}));
}

class ComputerState : public ComputerTest {
 protected:
  Json state(bool full, bool fresh = false) {
    auto out = call(cmd::computer_state, {full, fresh});
    EXPECT_TRUE(out.has_value());
    return out ? out->json : Json();
  }
  std::vector<std::string> fake_ops() {
    std::vector<std::string> ops;
    std::istringstream in(file_text(home_ / "fake-node-requests.log"));
    for (std::string line; std::getline(in, line);) ops.push_back(Json::parse(line).value("op", ""));
    return ops;
  }
};

// Every key, in its order, with the defaults an unreachable node leaves.
Json unreachable(Json changes) {
  Json out = cmd::default_computer_state();
  out["approver"] = "unsupported";
  out["helper"] = "running";
  out.update(changes);
  return out;
}

TEST_F(ComputerState, WithoutARunningNode) {
  write_file(home_ / "link.json", R"({"state":"linked"})");
  write_file(root_ / "data" / "folders-off.json", R"(["/off"])");
  EXPECT_EQ(state(true),
            unreachable({{"folders", Json::parse(R"([{"path":"/off","enabled":false}])")}, {"autoConnect", true}}));
  // Set up once before: no longer offered to connect on its own.
  write_file(home_ / "setup-done", "1\n");
  EXPECT_EQ(state(false), unreachable(Json::object()));
  // Credentials for another backend do not count as paired, and their device id is not shown.
  write_paired(home_);
  write_file(home_ / "config.json", R"({"api_url":"https://elsewhere.example"})");
  write_file(home_ / "revoked.json", "{}");
  EXPECT_EQ(state(false), unreachable({{"revoked", true}}));
}

TEST_F(ComputerState, FromTheRealNode) {
  pair();
  const fs::path folder = root_ / "work";
  fs::create_directories(folder);
  ASSERT_EQ(run_cli(home_, {"workspaces", "add", folder.string()}).code, 0);
  write_file(root_ / "data" / "folders-off.json", NJson::array({folder.string(), "/gone"}).dump());
  fs::create_directories(root_ / "share" / "applications");
  write_file(root_ / "share" / "applications" / "org.example.Editor.desktop",
             "[Desktop Entry]\nType=Application\nName=Editor\n");
  start_node(node_program(),
             {{"XDG_DATA_DIRS", (root_ / "share").string()}, {"XDG_DATA_HOME", (root_ / "none").string()}});
  ASSERT_EQ(run_cli(home_, {"approvals", "add", "Open the calendar"}).code, 0);
  const auto list = node_->result("approvals.list");
  ASSERT_EQ(
      node_->result("approvals.resolve", {{"approval_id", 1}, {"allow", true}, {"nonce", list[0]["nonce"]}})["allow"],
      true);
  ASSERT_EQ(node_->result("apps.set", {{"apps", {"org.example.Editor"}}})["apps"].size(), 1u);
  ASSERT_EQ(node_->result("stop")["stopped"], true);

  const Json full = state(true, true);
  ASSERT_TRUE(full["link"].is_object()) << full;
  EXPECT_EQ(full["link"]["state"], "stopped");
  const Json expected = {{"reachable", true},
                         {"paired", true},
                         {"nodeId", "dev-42"},
                         {"name", "Test computer"},
                         {"accessibility", false},
                         {"screenRecording", false},
                         {"installed", false},
                         {"approval", true},
                         {"stopped", true},
                         {"allowed", {"org.example.Editor"}},
                         {"apps", Json::parse(R"([{"id":"org.example.Editor","name":"Editor","never":false}])")},
                         {"folders", Json::array({Json{{"path", folder.string()}, {"enabled", true}},
                                                  Json{{"path", "/gone"}, {"enabled", false}}})},
                         {"accessedToday", {"approval · Allowed: Open the calendar"}},
                         {"browsers", Json::array()},
                         {"approver", "no_key"},
                         {"revoked", false},
                         {"autoConnect", false},
                         {"helper", "running"},
                         {"link", full["link"]},
                         {"deviceId", "dev-42"}};
  EXPECT_EQ(full, expected);

  // Without `full` the expensive parts stay empty.
  Json brief = expected;
  brief["apps"] = brief["folders"] = brief["accessedToday"] = Json::array();
  EXPECT_EQ(state(false), brief);
}

TEST_F(ComputerState, OddAnswersOfTheFakeNode) {
  pair();
  use_node_program(fake_node_program());
  write_file(home_ / "link.json", R"({"state":"from-file"})");
  write_file(home_ / "fake-node-answers.json", R"({
    "status": {"ok": true, "result": {"node_id": 5, "name": 3, "browsers": ["quvo-chrome", 1],
      "computer": {"permissions": {"accessibility": "true", "screen_recording": true}, "apps": ["a", 3, "b"],
                   "installed": 1, "approval": true, "browsers": ["inner"]}}},
    "apps.installed": {"ok": true, "result": {"apps": [{"id": "x"}, {"name": "no id"}, {"id": "dev.morlu.mac"}]}},
    "activity": {"ok": false, "error": "busy"}})");
  start_node(fake_node_program());
  fs::remove(home_ / "fake-node-requests.log");
  const Json full = state(true, true);
  EXPECT_EQ(full, unreachable({{"reachable", true},
                               {"paired", true},
                               {"name", "This computer"},
                               {"screenRecording", true},
                               {"approval", true},
                               {"allowed", {"a", "b"}},
                               {"apps", Json::parse(R"([{"id":"x","name":"x","never":false},
                                                       {"id":"dev.morlu.mac","name":"dev.morlu.mac","never":true}])")},
                               {"browsers", {"quvo-chrome"}},
                               {"link", {{"state", "from-file"}}},
                               {"deviceId", "dev-42"}}));
  EXPECT_EQ(fake_ops(), (std::vector<std::string>{"apps.installed", "status", "activity"}));
  EXPECT_NE(file_text(home_ / "fake-node-requests.log").find(R"({"fresh":true,"id":)"), std::string::npos);

  // An answer that is not JSON: as if no node ran; the link file is not read then.
  write_file(home_ / "fake-node-answers.json", R"({"status": "this is not json\n"})");
  EXPECT_EQ(state(false), unreachable({{"paired", true}, {"deviceId", "dev-42"}}));
}

// A `workspaces list` that never ends is given up on; the switched-off folders are still listed.
TEST_F(ComputerState, HungWorkspaceListIsCutShort) {
  use_node_program(fake_node_program());
  write_file(home_ / "fake-node-cli.json", R"({"hang": true})");
  write_file(root_ / "data" / "folders-off.json", R"(["/off"])");
  const Json full = call_hung_node([&] { return state(true); });
  EXPECT_EQ(full["folders"], Json::parse(R"([{"path":"/off","enabled":false}])"));
  // Its helper would sleep for 300 s: ended, it was cut short with the whole process group.
  ASSERT_GT(hung_helper(), 0);
  EXPECT_TRUE(process_gone(hung_helper(), 20s)) << "the whole process group was killed";
}

}  // namespace
}  // namespace quvo::test
