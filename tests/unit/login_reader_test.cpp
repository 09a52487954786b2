// Reading the login child: what each output line means, how the lines of both streams reach the
// pairing (partial, overlong, not UTF-8), and the one plain-output rerun for a node without "--json".
#include <gtest/gtest.h>

#include <thread>

#include "core/state.h"
#include "node/login_child.h"
#include "node/pairing.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using namespace login_event;

// JSON lines are read by their "event". A line that does not parse falls to the plain-text rules.
// A code is eight characters, or nine with the dash after the fourth. Any padding, a ninth
// character without the dash, or a letter run on directly after the code makes the line ignored.
// Invalid optional fields are dropped while the code is kept, and a pairingId accepts only hex
// digits and dashes. The approver is cut by characters: 119 x, é, y and z are 122 characters, and
// the first 120 keep é whole.
TEST(LoginLines, MeaningOfEachLine) {
  const std::string long_id(65, 'a');
  struct Case {
    const char* name;
    std::string line;
    LoginEvent expected;
  } cases[] = {
      {"json code, every field",
       R"({"event":"code","code":"ABCD-2345","url":"https://x/p","expiresIn":600,"pairingId":"0aF-9"})",
       Code{"ABCD-2345", "https://x/p", 600, "0aF-9"}},
      {"json code alone, blanks around", "  {\"event\":\"code\",\"code\":\"abcd2345\"}\r",
       Code{"abcd2345", {}, {}, {}}},
      {"negative expiry and string id dropped", R"({"event":"code","code":"ABCD2345","expiresIn":-1,"pairingId":7})",
       Code{"ABCD2345", {}, {}, {}}},
      {"expiry as text dropped, empty id kept",
       R"({"event":"code","code":"ABCD2345","expiresIn":"600","pairingId":""})", Code{"ABCD2345", {}, {}, ""}},
      {"id of 65 characters dropped", R"({"event":"code","code":"ABCD2345","pairingId":")" + long_id + "\"}",
       Code{"ABCD2345", {}, {}, {}}},
      {"id with a letter past f dropped", R"({"event":"code","code":"ABCD2345","pairingId":"abg"})",
       Code{"ABCD2345", {}, {}, {}}},
      {"nine characters without the dash", R"({"event":"code","code":"ABCDE2345"})", Ignored{}},
      {"code with padding", R"({"event":"code","code":" ABCD2345"})", Ignored{}},
      {"json approved", R"({"event":"approved","approvedBy":{"email":"a@b.c"}})", Approved{"a@b.c"}},
      {"approved by is cut to 120 characters",
       R"({"event":"approved","approvedBy":{"email":")" + std::string(119, 'x') + "\xc3\xa9yz\"}}",
       Approved{std::string(119, 'x') + "\xc3\xa9"}},
      {"approved without an object", R"({"event":"approved","approvedBy":"a@b.c"})", Approved{}},
      {"json error", R"({"event":"error","code":"denied","message":"No."})", Error{"denied", "No."}},
      {"json error without fields", R"({"event":"error"})", Error{"failed", ""}},
      {"other event", R"({"event":"progress"})", Ignored{}},
      {"event not a string", R"({"event":1,"code":"ABCD2345"})", Ignored{}},
      {"plain code in a sentence", "Open the link and enter the code ABCD-2345 now.", Code{"ABCD-2345", {}, {}, {}}},
      {"plain code run on into a letter", "enter the code ABCD23456", Ignored{}},
      {"only the first \"code \" counts", "the code is: code ABCD-2345", Ignored{}},
      {"broken json falls to the plain rules", "{not json, code WXYZ-2345", Code{"WXYZ-2345", {}, {}, {}}},
      {"failed with a reason", "Pairing failed: denied: The code was declined.",
       Error{"denied", "The code was declined."}},
      {"failed without a reason", "Pairing failed:  network down ", Error{"failed", "network down"}},
      {"failed line that holds a code", "Pairing failed: for code ABCD-2345", Code{"ABCD-2345", {}, {}, {}}},
      {"paired", "Paired as Box (approved by a@b.c).", Approved{}},
      {"old node's argument error", "quvo-node: error: unrecognized arguments: --json --force", NoJsonSupport{}},
      {"unrecognized without --json", "error: unrecognized arguments: --x", Ignored{}},
      {"anything else", "Waiting for approval...", Ignored{}},
  };
  // The name is streamed so a failed row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(parse_login_event(c.line), c.expected) << c.name;
}

// The child is `sh -c SCRIPT`; answers the lines in the order they arrived.
std::vector<std::string> lines_of(const std::string& script) {
  platform::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  // The spawned child gives a process to reap and one channel that carries lines from both stdout
  // and stderr.
  auto spawned = spawn_login_child(command);
  if (!spawned) return {"spawn failed: " + spawned.error()};
  std::vector<std::string> lines;
  for (;;) {
    // Each wait is bounded by 10 s. Any result other than a line, such as closed, flooded or timed
    // out, ends the list.
    auto next = spawned->lines->receive(10s);
    if (next.kind != LineChannel::Next::Kind::Line) break;
    lines.push_back(next.line);
  }
  (void)spawned->process->reap();
  return lines;
}

// The rows show how lines are split: one carriage return before the line feed is removed, so
// "d\r\r\n" gives "d\r", and a last line without a line feed still arrives. An overlong line is
// dropped whole while reading goes on, but a line of exactly kMaxLoginLineBytes passes. A line
// that is not UTF-8 ends only its own stream, so "b" is lost while "e" on stderr arrives.
TEST(LoginLines, ReadingBothStreams) {
  // This is ten bytes past the longest line accepted, so the line must be dropped.
  const std::string big(kMaxLoginLineBytes + 10, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> expected;
  } cases[] = {
      {"both streams in arrival order",
       "echo out1; sleep 0.1; echo err1 >&2; sleep 0.1; echo out2",
       {"out1", "err1", "out2"}},
      {"a line written in pieces", "printf 'ab'; sleep 0.2; printf 'c\\r\\nd\\r\\r\\n'", {"abc", "d\r"}},
      {"last line without a line feed", "printf 'one\\ntwo'", {"one", "two"}},
      {"empty lines kept", "printf '\\n\\nx\\n'", {"", "", "x"}},
      {"an overlong line is dropped whole",
       "head -c " + std::to_string(big.size()) + " /dev/zero | tr '\\0' x; echo; echo after",
       {"after"}},
      {"a line of the longest size passes",
       "head -c " + std::to_string(kMaxLoginLineBytes) + " /dev/zero | tr '\\0' x; echo",
       {std::string(kMaxLoginLineBytes, 'x')}},
      {"a line that is not UTF-8 ends its stream only", "printf 'a\\n\\377\\nb\\n'; sleep 0.2; echo e >&2", {"a", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.script), c.expected) << c.name;
}

TEST(LoginLines, StartFailureNamesTheKind) {
  platform::Command command;
  command.program = "/nonexistent/quvo-node";
  auto spawned = spawn_login_child(command);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "Could not start the Quvo AI helper: entity not found");
}

TEST(LoginLines, CommandLineFollowsTheServerInUse) {
  struct Case {
    const char* name;
    std::optional<std::string> chosen;
    bool json, force;
    std::vector<std::string> expected;  // after "--home HOME"
  } cases[] = {
      {"no chosen server",
       std::nullopt,
       true,
       false,
       {"login", "--json", "--api", "http://a:1", "--edge", "http://e", "--name", "Box"}},
      {"chosen over https",
       "https://srv",
       false,
       true,
       {"login", "--force", "--api", "http://a:1", "--edge", "http://e", "--name", "Box"}},
      {"chosen over http",
       "http://192.168.1.4:8000",
       true,
       true,
       {"login", "--json", "--force", "--api", "http://a:1", "--edge", "http://e", "--lan-http", "--name", "Box"}},
  };
  for (const auto& c : cases) {
    const auto command =
        login_command({"/opt/quvo-node", "/h", "http://a:1//", "http://e/", c.chosen, "Box", c.json, c.force});
    // The size is cast because iterator arithmetic needs a signed offset. Only the tail after
    // "--home HOME" is compared.
    const std::vector<std::string> tail(command.args.end() - static_cast<long>(c.expected.size()), command.args.end());
    EXPECT_EQ(tail, c.expected) << c.name;
    // Two more arguments than the tail means nothing precedes it except "--home" and its value.
    EXPECT_EQ(command.args.size(), c.expected.size() + 2) << c.name;
  }
}

// A node program written as a shell script that records each run's arguments.
struct ScriptedLogin {
  test::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  explicit ScriptedLogin(const std::string& body) {
    // The script appends its arguments to a runs file beside itself, then runs the case's body.
    dir.write("node", "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/runs\"\n" + body);
    // owner_all makes the script executable. QUVO_NODE_BIN names it as the node program, and the
    // destructor unsets the variable so later tests do not inherit it.
    std::filesystem::permissions(dir / "node", std::filesystem::perms::owner_all);
    ::setenv("QUVO_NODE_BIN", (dir / "node").c_str(), 1);
    state->node_home = {dir / "home", "http://127.0.0.1:9"};
    state->server_config.api_url = "http://127.0.0.1:9/";
    state->server_config.edge_url = "http://127.0.0.1:9/";
    state->supervisor = SupervisorHandle::detached(SupState::Unpaired);
  }
  ~ScriptedLogin() { ::unsetenv("QUVO_NODE_BIN"); }

  // The final status once the pairing has ended.
  PairingStatus finish() {
    // Polls every 20 ms for up to 15 s until the pairing session is gone. After a time-out it
    // returns whatever status then holds.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (state->pairing_session.copy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return get_pairing_status(*state);
  }
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::istringstream in(test::file_text(dir / "runs"));
    // Everything before " login" is cut off, so "--home /h login --json" becomes "login --json".
    // When " login" is missing, npos + 1 wraps to 0 and the whole line is kept.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" login") + 1));
    return out;
  }
};

// A node without "--json" is run once more without it (and without "--force"); never a third time.
TEST(LoginLines, OldNodeIsRunOnceMoreForItsPlainOutput) {
  // Any run with "--json" prints the old node's usage and argument error on stderr and exits 2.
  // Without it, the script falls through to the case body.
  const std::string refuse =
      "case \"$*\" in *--json*) echo 'usage: quvo-node' >&2; "
      "echo 'quvo-node: error: unrecognized arguments: --json --force' >&2; exit 2;; esac\n";
  struct Case {
    const char* name;
    std::string body;
    const char* state;
    std::optional<std::string> reason;
    size_t runs;
  } cases[] = {
      {"old node pairs in plain output", refuse + "echo 'Enter the code ABCD-2345'; sleep 0.2; echo 'Paired as box'\n",
       "done", std::nullopt, 2},
      {"refusal again: no third run", "echo 'unrecognized arguments: --json'; exit 1\n", "failed", "failed", 2},
      {"refusal after a code: no rerun",
       "echo '{\"event\":\"code\",\"code\":\"ABCD2345\"}'; echo 'unrecognized arguments: --json'; exit 2\n", "failed",
       "expired", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLogin node(c.body);
    // Each case's node must pass through its runs and end with the expected state and reason. The
    // second row's body refuses on both runs, which still leaves two runs. The third row's refusal
    // comes after a code was already seen, so no rerun happens and the reason is "expired".
    ASSERT_TRUE(start_pairing(nullptr, node.state, true));
    const PairingStatus end = node.finish();
    EXPECT_EQ(end.state, c.state);
    EXPECT_EQ(end.reason, c.reason);
    const auto runs = node.runs();
    ASSERT_EQ(runs.size(), c.runs);
    // The first run's arguments begin with "--json" and "--force", and the server URLs have their
    // trailing slashes trimmed.
    EXPECT_EQ(runs[0].find("login --json --force --api http://127.0.0.1:9 --edge http://127.0.0.1:9 --name "), 0u)
        << runs[0];
    if (runs.size() > 1) {
      // The rerun has neither "--json" nor "--force".
      EXPECT_EQ(runs[1].find("login --api "), 0u) << runs[1];
    }
  }
}

// A child that prints without end is stopped and the pairing fails, whichever stream it floods
// and however long its lines; the lines waiting for the pairing stay bounded meanwhile.
TEST(LoginLines, FloodingChildIsStopped) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"short lines", "exec yes\n"},
      {"on standard error", "exec yes >&2\n"},
      {"overlong lines", "exec yes \"$(head -c 70000 /dev/zero | tr '\\0' x)\"\n"},
      {"after a code", "echo '{\"event\":\"code\",\"code\":\"ABCD2345\"}'; exec yes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLogin node(c.body);
    ASSERT_TRUE(start_pairing(nullptr, node.state, false));
    const PairingStatus end = node.finish();
    // The session must be cleared, not left running behind the failed status.
    EXPECT_FALSE(node.state->pairing_session.copy()) << "the pairing ended";
    EXPECT_EQ(end.state, "failed");
    EXPECT_EQ(end.reason, "failed");
  }
}

TEST(LoginLines, ChannelHoldsBoundedBytesAndLines) {
  // Five 40-byte lines make 200 bytes. Two lines (80 bytes) fit under 100 and a third would make
  // 120, so the sender has to wait for receive to make room.
  LineChannel channel(1, 10, 100);
  std::thread sender([&] {
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(std::string(40, 'a' + i)));
    channel.sender_done();
  });
  // The sender waits for room: never more than 100 bytes queued, nothing lost, order kept.
  for (int i = 0; i < 5; ++i) {
    auto next = channel.receive(10s);
    ASSERT_EQ(next.kind, LineChannel::Next::Kind::Line);
    EXPECT_EQ(next.line, std::string(40, 'a' + i));
  }
  sender.join();
  // Once the sender is done and the queue is drained, receive reports Closed instead of waiting
  // out its time.
  EXPECT_EQ(channel.receive(1s).kind, LineChannel::Next::Kind::Closed);

  // The three "x" lines fit. The refused "y" makes the next receive report Flooded even though
  // those lines are still queued.
  LineChannel flooded(1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flooded.send("x"));
  EXPECT_FALSE(flooded.count_dropped()) << "the fourth line passes the limit";
  EXPECT_FALSE(flooded.send("y"));
  EXPECT_EQ(flooded.receive(1s).kind, LineChannel::Next::Kind::Flooded);
}

}  // namespace
}  // namespace quvo
