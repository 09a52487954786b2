// Shared folders and full access: the folder commands against the real node's `workspaces` (the fake
// node only to see exactly what reaches its command line, and for a refusal without words or a hang),
// folders-off.json, and the edit of the node's config.json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "computer/folders.h"
#include "core/command_bodies.h"
#include "node/nodeproc.h"
#include "support/computer_fixture.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

class FolderCommands : public ComputerTest {
 protected:
  void SetUp() override {
    ComputerTest::SetUp();
    a_ = (root_ / "a").string();
    fs::create_directories(a_);
  }
  // The node's workspaces, as its own `workspaces list` prints them.
  std::string workspaces() { return run_cli(home_, {"workspaces", "list"}).out; }
  // The command lines the fake node ran since the last call.
  std::string fake_cli() {
    std::string log = file_text(home_ / "fake-node-cli.log");
    fs::remove(home_ / "fake-node-cli.log");
    return log;
  }
  std::string a_;
};

TEST_F(FolderCommands, SwitchingAddingAndRemovingWithTheRealNode) {
  ScriptedDialogs dialogs;
  const std::string b = (root_ / "b").string();
  const std::string long_path = "/" + std::string(4095, 'l');
  struct Step {
    std::string name;
    std::function<Outcome()> command;
    std::string answer;
    std::string node_workspaces;
    std::string off;  // folders-off.json, "" when absent
  } steps[] = {
      {"switching off a folder the node does not have fails with its words",
       [&] {
         return call(cmd::computer_set_folder, {a_, false});
       },
       "error: " + a_ + " is not one of the node's folders.", "(no workspaces)\n", ""},
      {"adding a picked folder: no switched-off entry to clear, nothing written",
       [&] {
         dialogs.pick(a_);
         return call(cmd::computer_add_folder);
       },
       Json{{"path", a_}, {"enabled", true}}.dump(), a_ + "\n", ""},
      {"switching it off",
       [&] {
         return call(cmd::computer_set_folder, {a_, false});
       },
       "null", "(no workspaces)\n", "[\"" + a_ + "\"]"},
      {"switching it on again",
       [&] {
         return call(cmd::computer_set_folder, {a_, true});
       },
       "null", a_ + "\n", "[]"},
      {"a trailing slash is another entry",
       [&] {
         return call(cmd::computer_set_folder, {a_ + "/", false});
       },
       "null", "(no workspaces)\n", "[\"" + a_ + "/\"]"},
      {"adding a folder that is switched off clears it",
       [&] {
         dialogs.pick(a_ + "/");
         return call(cmd::computer_add_folder);
       },
       Json{{"path", a_ + "/"}, {"enabled", true}}.dump(), a_ + "\n", "[]"},
      {"adding a folder that does not exist",
       [&] {
         dialogs.pick(b);
         return call(cmd::computer_add_folder);
       },
       "error: There is no folder at " + b + ".", a_ + "\n", "[]"},
      {"cancelled picker", [&] { return call(cmd::computer_add_folder); }, "null", a_ + "\n", "[]"},
      {"4096 bytes reach the node",
       [&] {
         return call(cmd::computer_set_folder, {long_path, true});
       },
       "error: There is no folder at " + long_path + ".", a_ + "\n", "[]"},
      {"4097 bytes do not",
       [&] {
         return call(cmd::computer_set_folder, {long_path + "l", true});
       },
       "error: Choose a folder.", a_ + "\n", "[]"},
      {"blank",
       [&] {
         return call(cmd::computer_set_folder, {std::string("  \t"), true});
       },
       "error: Choose a folder.", a_ + "\n", "[]"},
      {"removing: the node forgets it, the file is rewritten",
       [&] {
         write_file(root_ / "data" / "folders-off.json", "[\"/only-here\"]");
         return call(cmd::computer_remove_folder, {a_});
       },
       "null", "(no workspaces)\n", "[\"/only-here\"]"},
      {"removing what only the file knows",
       [&] { return call(cmd::computer_remove_folder, {std::string("/only-here")}); }, "null", "(no workspaces)\n",
       "[]"},
      {"removing an empty path still rewrites",
       [&] {
         write_file(root_ / "data" / "folders-off.json", "[\"/x\", 3]");
         return call(cmd::computer_remove_folder, {std::string()});
       },
       "null", "(no workspaces)\n", "[]"},
  };
  for (auto& step : steps) {
    EXPECT_EQ(outcome_text(step.command()), step.answer) << step.name;
    EXPECT_EQ(workspaces(), step.node_workspaces) << step.name;
    EXPECT_EQ(folders_off(), step.off) << step.name;
  }
  EXPECT_EQ(dialogs.take_asked(), std::vector<std::string>(4, "folder: Choose a folder Quvo may work in"));
}

// What reaches the node's command line, and the failures the real node does not show.
TEST_F(FolderCommands, WhatReachesTheNodesCommandLine) {
  use_node_program(fake_node_program());
  write_file(root_ / "data" / "folders-off.json", "[\"/kept\"]");
  struct Case {
    std::string name;
    std::string path;
    bool enabled;
    std::string plan;  // fake-node-cli.json
    std::string answer;
    std::string command_line;  // what the node ran
  } cases[] = {
      {"relative", "work/a", true, "", "error: Choose a folder.", ""},
      {"read as an option", "-rf", false, "", "error: Choose a folder.", ""},
      {"space first", " /a", true, "", "error: Choose a folder.", ""},
      {"a space after is never shared", "/a ", true, "", std::string("error: ") + kUncleanFolderText, ""},
      {"nor a control character", "/a\x01b", true, "", std::string("error: ") + kUncleanFolderText, ""},
      {"nor a no-break space after a slash", "/a\xC2\xA0/", true, "", std::string("error: ") + kUncleanFolderText, ""},
      {"but switching one off sends it as given", "/a ", false, R"({"code": 1, "out": "Not held."})",
       "error: Not held.", "[\"workspaces\",\"remove\",\"/a \"]\n"},
      {"refused with words", "/b", false, R"({"code": 3, "out": "  Not here.\n"})", "error: Not here.",
       "[\"workspaces\",\"remove\",\"/b\"]\n"},
      {"refused without words", "/b", false, R"({"code": 1, "out": ""})",
       "error: ", "[\"workspaces\",\"remove\",\"/b\"]\n"},
  };
  for (const auto& c : cases) {
    write_file(home_ / "fake-node-cli.json", c.plan.empty() ? "{}" : c.plan);
    EXPECT_EQ(call_text(cmd::computer_set_folder, {c.path, c.enabled}), c.answer) << c.name;
    EXPECT_EQ(fake_cli(), c.command_line) << c.name;
    EXPECT_EQ(folders_off(), "[\"/kept\"]") << c.name;
  }

  // A node that never ends is given up on, with its whole process group; nothing is changed.
  write_file(home_ / "fake-node-cli.json", R"({"hang": true})");
  EXPECT_EQ(call_hung_node([&] {
              return call_text(cmd::computer_set_folder, {std::string("/c"), false});
            }),
            "error: The Quvo AI helper did not answer in time.");
  ASSERT_GT(hung_helper(), 0);
  EXPECT_TRUE(process_gone(hung_helper(), 20s));
  EXPECT_EQ(folders_off(), "[\"/kept\"]");

  // The program missing: its sentence, and the removal still forgets the folder.
  use_node_program(root_ / "no-such-node");
  EXPECT_EQ(call_text(cmd::computer_set_folder, {std::string("/kept"), true}),
            "error: The Quvo AI helper is missing from this installation.");
  EXPECT_EQ(call_text(cmd::computer_remove_folder, {std::string("/kept")}), "null");
  EXPECT_EQ(folders_off(), "[]");
}

// A folder the node holds under a name that ends in white space is listed trimmed, and that trimmed
// path still switches it off and removes it; no such folder can be shared anew.
TEST_F(FolderCommands, FoldersWithWhiteSpaceAtTheEndOfTheirName) {
  ScriptedDialogs dialogs;
  const std::vector<std::string> names = {"space ", "nbsp\xC2\xA0", "cr\r"};
  NJson held = NJson::array();
  for (const auto& name : names) {
    fs::create_directories(root_ / name);
    held.push_back((root_ / name).string());
  }
  write_file(home_ / "state.json", NJson{{"workspaces", held}}.dump());
  const std::string space = (root_ / "space").string(), nbsp = (root_ / "nbsp").string(), cr = (root_ / "cr").string();
  ASSERT_EQ(workspace_paths(workspaces()), (std::vector<std::string>{space, nbsp, cr}));

  EXPECT_EQ(call_text(cmd::computer_set_folder, {space, false}), "null");
  EXPECT_EQ(workspace_paths(workspaces()), (std::vector<std::string>{nbsp, cr}));
  EXPECT_EQ(folders_off(), "[\"" + space + "\"]");
  EXPECT_EQ(call_text(cmd::computer_remove_folder, {nbsp}), "null");
  EXPECT_EQ(call_text(cmd::computer_remove_folder, {cr}), "null");
  EXPECT_EQ(workspaces(), "(no workspaces)\n");

  // Neither the app nor the node shares such a folder again.
  dialogs.pick((root_ / "space ").string());
  EXPECT_EQ(call_text(cmd::computer_add_folder), std::string("error: ") + kUncleanFolderText);
  for (const auto& name : names) {
    auto r = run_cli(home_, {"workspaces", "add", (root_ / name).string()});
    EXPECT_EQ(r.code, 1) << name;
    EXPECT_EQ(r.out, std::string(kUncleanFolderText) + "\n") << name;
  }
  EXPECT_EQ(workspaces(), "(no workspaces)\n");
}

// A second change waits for the first one's node run and file update, so neither entry is lost; the
// file is replaced, never rewritten in place.
TEST_F(FolderCommands, OverlappingChangesWaitForEachOther) {
  use_node_program(fake_node_program());
  write_file(home_ / "fake-node-cli.json", R"({"delay": 1500})");
  write_file(root_ / "data" / "folders-off.json", "[]");
  fs::create_hard_link(root_ / "data" / "folders-off.json", root_ / "old-link");
  auto started = [&](const std::string& path) {
    return file_text(home_ / "fake-node-cli.log").find(path) != std::string::npos;
  };
  auto wait_for = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return done();
  };
  std::thread first([&] { call(cmd::computer_set_folder, {std::string("/first"), false}); });
  ASSERT_TRUE(wait_for([&] { return started("/first"); }));
  std::thread second([&] { call(cmd::computer_set_folder, {std::string("/second"), false}); });
  ASSERT_TRUE(wait_for([&] { return started("/second"); }));
  // The first change's file update ends its turn, so it is there once the second node run has started.
  EXPECT_NE(folders_off().find("/first"), std::string::npos)
      << "the second node run started while the first change was under way";
  first.join();
  second.join();
  EXPECT_EQ(folders_off(), R"(["/first","/second"])");
  EXPECT_EQ(file_text(root_ / "old-link"), "[]");
}

class FullAccess : public ComputerTest {};

TEST_F(FullAccess, TheSwitchInTheNodesConfig) {
  ScriptedDialogs dialogs;
  const fs::path config = home_ / "config.json";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no config.json
    bool on;
    bool accept;
    std::string answer;
    std::optional<std::string> after;  // none: unchanged
  } cases[] = {
      {"on, accepted", R"({"api_url":"http://127.0.0.1:8000"})", true, true, "null",
       "{\n  \"api_url\": \"http://127.0.0.1:8000\",\n  \"policy\": {\n    \"terminal_confinement\": \"off\"\n  }\n}"},
      {"on, declined", R"({"policy":{"terminal_confinement":"strict"}})", true, false, "error: cancelled",
       std::nullopt},
      {"off: no question", R"({"z":[1,2.5],"policy":{"x":1,"terminal_confinement":5},"a":{"d":null,"c":"é"}})", false,
       false, "null",
       "{\n  \"a\": {\n    \"c\": \"é\",\n    \"d\": null\n  },\n  \"policy\": {\n    \"terminal_confinement\": "
       "\"strict\",\n"
       "    \"x\": 1\n  },\n  \"z\": [\n    1,\n    2.5\n  ]\n}"},
      {"null document", "null", false, false, "null",
       "{\n  \"policy\": {\n    \"terminal_confinement\": \"strict\"\n  }\n}"},
      {"null policy", R"({"policy":null})", true, true, "null",
       "{\n  \"policy\": {\n    \"terminal_confinement\": \"off\"\n  }\n}"},
      {"missing", std::nullopt, false, false, "error: No such file or directory (os error 2)", std::nullopt},
      {"not JSON", "{x", false, false,
       "error: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; last read: "
       "'{x'; "
       "expected string literal",
       std::nullopt},
      {"an array", "[1]", false, false,
       "error: The helper's config.json does not hold a settings object, so full access was not changed.",
       std::nullopt},
      {"a policy of text", R"({"policy":"open"})", false, false,
       "error: The helper's config.json does not hold a settings object, so full access was not changed.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(config);
    if (c.before) write_file(config, *c.before);
    if (c.on) dialogs.answer(c.accept);
    EXPECT_EQ(call_text(cmd::computer_full_access_set, {c.on}), c.answer) << c.name;
    EXPECT_EQ(fs::exists(config) ? std::optional(file_text(config)) : std::nullopt, c.after ? c.after : c.before)
        << c.name;
    EXPECT_FALSE(fs::exists(home_ / "config.json.tmp")) << c.name;
    EXPECT_EQ(sent(), c.answer == "null" ? std::vector{SupervisorCommand::Restart} : std::vector<SupervisorCommand>{})
        << c.name;
    EXPECT_EQ(dialogs.take_asked(), c.on ? std::vector<std::string>{"confirm: Give Quvo full access to this computer?"}
                                         : std::vector<std::string>{})
        << c.name;
  }
  write_file(config, "{}");
  ASSERT_EQ(call_text(cmd::computer_full_access_set, {false}), "null");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto asked = dialogs.messages();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(
      asked[0].text,
      "Quvo will be able to run any command and read or change any file on this computer that you can, including "
      "your passwords' keychain and SSH keys. Only turn this on if you trust what Quvo is asked to do. You can turn "
      "it off again here at any time.");
  EXPECT_EQ(asked[0].kind, platform::MessageKind::Warning);
  EXPECT_EQ(asked[0].accept_label, "Turn on");
  EXPECT_EQ(asked[0].reject_label, "Cancel");
}

TEST_F(FullAccess, ReadBackByTheHostAndTheRealNode) {
  ScriptedDialogs dialogs;
  for (const auto& [config, on] :
       std::vector<std::pair<std::string, bool>>{{R"({"policy":{"terminal_confinement":"off"}})", true},
                                                 {R"({"policy":{"terminal_confinement":"OFF"}})", false},
                                                 {R"({"policy":{"terminal_confinement":true}})", false},
                                                 {"{x", false}}) {
    write_file(home_ / "config.json", config);
    EXPECT_EQ(call_text(cmd::computer_full_access_get), on ? "true" : "false") << config;
  }
  fs::remove(home_ / "config.json");
  EXPECT_EQ(call_text(cmd::computer_full_access_get), "false");

  pair();
  start_node();
  dialogs.answer(true);
  ASSERT_EQ(call_text(cmd::computer_full_access_set, {true}), "null");
  EXPECT_EQ(call_text(cmd::computer_full_access_get), "true");
  EXPECT_EQ(node_->result("status")["computer"]["full_access"], true);
  ASSERT_EQ(call_text(cmd::computer_full_access_set, {false}), "null");
  EXPECT_EQ(node_->result("status")["computer"]["full_access"], false);
}

}  // namespace
}  // namespace quvo::test
