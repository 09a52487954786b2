// The short sub-commands of the real quvo-node: run's refusal to start, workspaces, logout.
#include <gtest/gtest.h>

#include "support/node_harness.h"

namespace quvo::test {
namespace {

// home_ is only a path under the per-test root; tests that need the folder itself create it before
// their first run.
class NodeCli : public ::testing::Test {
 protected:
  TempDir root_ = make_temp_dir("node-cli");
  fs::path home_ = root_ / "home";
};

TEST_F(NodeCli, RunRefusesToStartWithoutPairingOrWhenRevoked) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // created in the home before the run
    // The exit code `run` must give: 2 for a home without a pairing, 3 for one holding a
    // revocation.
    int code;
  } cases[] = {
      {"empty home", {}, 2},
      {"only a config", {"config.json"}, 2},
      {"revoked", {"paired.json", "revoked.json"}, 3},
  };
  for (const auto& c : cases) {
    // Recreating the home for every case means each case sees only its own files, never a
    // config.json or paired.json left by an earlier one.
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Only the files' presence matters here, so each gets an empty JSON object.
    for (const auto& f : c.files) write_file(home_ / f, "{}");
    auto r = run_cli(home_, {"run"});
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out;
    // A refused start must never leave a node.endpoint file in the home.
    EXPECT_FALSE(fs::exists(home_ / "node.endpoint")) << c.name;
  }
  // A folder where the pairing file should be is no pairing.
  fs::remove_all(home_);
  // A directory named paired.json must be treated like no pairing at all, giving the same code 2
  // as an empty home.
  fs::create_directories(home_ / "paired.json");
  EXPECT_EQ(run_cli(home_, {"run"}).code, 2);
}

TEST_F(NodeCli, WorkspacesListAddRemove) {
  fs::create_directories(root_ / "project");
  // The space in "other dir" checks that such a path stays one argument and is listed back
  // unchanged.
  fs::create_directories(root_ / "other dir");
  const std::string project = (root_ / "project").string();
  const std::string other = (root_ / "other dir").string();
  struct Step {
    std::vector<std::string> args;
    int code;
    std::string out;  // expected output, or a part of it when `contains`
    bool contains = false;
  } steps[] = {
      {{"workspaces", "list"}, 0, "(no workspaces)\n"},
      {{"workspaces", "add", project}, 0, ""},
      {{"workspaces", "add", project + "/"}, 0, ""},  // the same folder again changes nothing
      {{"workspaces", "add", other}, 0, ""},
      {{"workspaces", "list"}, 0, project + "\n" + other + "\n"},
      {{"workspaces", "add", (root_ / "missing").string()}, 1, "There is no folder at", true},
      {{"workspaces", "remove", (root_ / "never-added").string()}, 1, "is not one of the node's folders", true},
      {{"workspaces", "remove", project}, 0, ""},
      {{"workspaces", "list"}, 0, other + "\n"},
      {{"workspaces", "remove", other}, 0, ""},
      {{"workspaces", "list"}, 0, "(no workspaces)\n"},
      {{"workspaces", "add", ""}, 1, "Choose a folder.\n"},
      {{"workspaces", "frobnicate"}, 64, "usage", true},
  };
  // The steps share one home and run in order, each relying on what the earlier steps left; for
  // example, adding "project/" after "project" still lists two folders, not three.
  for (const auto& s : steps) {
    auto r = run_cli(home_, s.args);
    // The failure label is the sub-command, such as "add", or the only argument when there is just
    // one.
    std::string what = s.args.size() > 1 ? s.args[1] : s.args[0];
    EXPECT_EQ(r.code, s.code) << what << ": " << r.out;
    // Partial matching is used for messages that embed a path or the usage text.
    if (s.contains) {
      EXPECT_NE(r.out.find(s.out), std::string::npos) << what << ": " << r.out;
    } else if (!s.out.empty()) {
      EXPECT_EQ(r.out, s.out) << what;
    }
  }
}

// Without --home the node uses the default home, which may not be the app's: a request queued where
// nothing shows it must not look like success.
TEST_F(NodeCli, ApprovalsAddNamesAHomeWithoutPairingOrNode) {
  fs::create_directories(home_);
  auto unpaired = run_cli(home_, {"approvals", "add", "Open the terminal"});
  EXPECT_EQ(unpaired.code, 2) << unpaired.out;
  EXPECT_NE(unpaired.out.find("No computer is paired in " + home_.string()), std::string::npos) << unpaired.out;
  // An empty `approvals list` shows that the refused add queued nothing.
  EXPECT_EQ(run_cli(home_, {"approvals", "list"}).out, "") << "nothing was queued";

  // With a pairing but no running node, `add` succeeds, yet its output must name the home and say
  // the request waits.
  write_file(home_ / "paired.json", R"({"deviceId":"dev-1"})");
  auto idle = run_cli(home_, {"approvals", "add", "Open the terminal"});
  EXPECT_EQ(idle.code, 0) << idle.out;
  EXPECT_EQ(idle.out, "1\nquvo-node: no node runs in " + home_.string() +
                          " now; the request waits until the app starts one there.\n");
}

TEST_F(NodeCli, LogoutSignsOutLocallyAndReportsPartial) {
  auto r = run_cli(home_, {"logout"});
  // An empty home with nothing to sign out still exits 0.
  EXPECT_EQ(r.code, 0) << "nothing to sign out: " << r.out;

  write_paired(home_);
  write_file(home_ / "tokens.json", R"({"deviceId":"dev-42"})");
  write_file(home_ / "link.json", R"({"state":"offline"})");
  write_file(home_ / "config.json", R"({"api_url":"https://api.example","policy":{"terminal_confinement":"off"}})");
  r = run_cli(home_, {"logout"});
  // Code 4 is the partial outcome named in the test; the local sign-out still happens, as the
  // checks below show.
  EXPECT_EQ(r.code, 4) << r.out;
  for (const char* gone : {"paired.json", "tokens.json", "link.json"}) EXPECT_FALSE(fs::exists(home_ / gone)) << gone;
  EXPECT_TRUE(fs::exists(home_ / "config.json")) << "the policy the user chose stays";
  // After logout the home counts as unpaired, so `run` refuses with 2.
  EXPECT_EQ(run_cli(home_, {"run"}).code, 2);
}

TEST_F(NodeCli, BadCommandLinesAreUsageErrors) {
  // No arguments, an unknown command, and an extra argument to `run` must all give usage code 64.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"fly"}, {"run", "extra"}}) {
    EXPECT_EQ(run_cli(home_, args).code, 64) << (args.empty() ? "(none)" : args[0]);
  }
}

}  // namespace
}  // namespace quvo::test
