// The node's local API client on the wire, against an in-process node on a Unix socket and on 127.0.0.1.
#include "node/local_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "support/node_server.h"
#include "support/other_account_listener.h"
#include "support/temp_dir.h"

namespace quvo {
namespace {

using namespace std::chrono_literals;
using test::NodeServer;
using test::TempDir;

// These helpers build the expected NodeError values so each table row fits on one line. failed
// leaves the error code empty, while api carries the node's code beside its message.
NodeError local(std::string m) { return NodeError::local(std::move(m)); }
NodeError failed(std::string m) { return {NodeErrorKind::Failed, {}, std::move(m)}; }
NodeError api(std::string c, std::string m) { return {NodeErrorKind::Api, std::move(c), std::move(m)}; }

// Each row pairs one raw answer line with the NodeResult that parse_node_answer must give. Only a
// boolean true "ok" gives "result", or null when "result" is absent, and any extra key such as
// "id" is ignored. Anything else is a failure whose message falls back to "request failed" when
// "error" is not a string. A string "code" turns that failure into an Api error, and a non-string
// one is ignored. Empty, blank or cut-off JSON gives the local unreadable-answer error instead.
TEST(NodeApi, ParsesAnswers) {
  const std::string unreadable = "The Quvo AI helper sent an unreadable answer.";
  struct Case {
    std::string line;
    NodeResult expected;
  } cases[] = {
      {R"({"ok":true,"result":{"a":[1,2]}})"
       "\n",
       Json::parse(R"({"a":[1,2]})")},
      {R"(  {"ok":true}  )", Json(nullptr)},
      {R"({"ok":true,"result":null,"id":99})", Json(nullptr)},
      {R"({"ok":false})", std::unexpected(failed("request failed"))},
      {R"({"ok":1,"error":"nope"})", std::unexpected(failed("nope"))},
      {R"({"error":"nope"})", std::unexpected(failed("nope"))},
      {R"({"ok":false,"error":"sign first","code":"proof_required"})",
       std::unexpected(api("proof_required", "sign first"))},
      {R"({"ok":false,"code":"busy"})", std::unexpected(api("busy", "request failed"))},
      {R"({"ok":false,"error":5,"code":7})", std::unexpected(failed("request failed"))},
      {R"([true])", std::unexpected(failed("request failed"))},
      {"", std::unexpected(local(unreadable))},
      {"\n", std::unexpected(local(unreadable))},
      {R"({"ok":tru)", std::unexpected(local(unreadable))},
  };
  // The table has no names, so the raw line is streamed after a failed check to show which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(parse_node_answer(c.line), c.expected) << c.line;
}

// An "unknown op: coder.keys" failure becomes an update hint. "Unknown op", with a capital and no
// op name, passes through as it stands. The not-running error reads the same through both
// functions.
TEST(NodeApi, ErrorSentences) {
  EXPECT_EQ(node_error_message(NodeError::not_running()), "The Quvo AI helper is not running.");
  EXPECT_EQ(node_error_message(api("proof_required", "sign first")), "sign first");
  EXPECT_EQ(node_op_sentence(failed("unknown op: coder.keys")), "Update the Quvo AI app to add API keys.");
  EXPECT_EQ(node_op_sentence(failed("Unknown op")), "Unknown op");
  EXPECT_EQ(node_op_sentence(NodeError::not_running()), "The Quvo AI helper is not running.");
}

// Reads back the numeric id that the client chose and wrote into a captured request line.
uint64_t id_of(const std::string& request) { return Json::parse(request).at("id").get<uint64_t>(); }

// The exact request line, on both transports: sorted keys at every depth, the call's own "op" and "id",
// the trimmed token, one line feed.
TEST(NodeApi, SendsExactRequestLines) {
  // The expected line is compared byte for byte with what the server recorded, so key order and
  // spacing matter.
  struct Case {
    const char* name;
    const char* token_file;  // nullptr: none
    Json params;
    std::string op;
    std::string expected;  // with ID for the request id
  } cases[] = {
      {"status", " tok-1\n", Json{{"fresh", true}}, "status",
       R"({"fresh":true,"id":ID,"op":"status","token":"tok-1"})"},
      {"own op and id replaced, nested keys sorted", "tok",
       Json::parse(R"({"z":1,"op":"x","id":"y","a":{"b":1,"a":2}})"), "ping",
       R"({"a":{"a":2,"b":1},"id":ID,"op":"ping","token":"tok","z":1})"},
      {"params not an object", "tok", Json::array({1, 2}), "ping", R"({"id":ID,"op":"ping","token":"tok"})"},
      {"blank token file", " \n\t", Json::object(), "stop", R"({"id":ID,"op":"stop"})"},
      {"no token file, caller's token kept", nullptr, Json{{"token", "mine"}}, "stop",
       R"({"id":ID,"op":"stop","token":"mine"})"},
  };
  // Every case runs twice: once with the node on node.sock inside the home, once on a TCP port
  // that node.endpoint names.
  for (const bool tcp : {false, true}) {
    for (const auto& c : cases) {
      // A fresh home for each run keeps one case's token and endpoint files out of the next case.
      TempDir home;
      // The node answers result 7 to anything it gets, so the return value only proves the answer
      // was read. What is checked is the recorded request.
      auto handler = NodeServer::answer("{\"ok\":true,\"result\":7}\n");
      std::unique_ptr<NodeServer> server =
          tcp ? std::make_unique<NodeServer>(handler) : std::make_unique<NodeServer>(home / "node.sock", handler);
      // Over TCP, node.endpoint is the only place the client can learn the port from.
      if (tcp) home.write("node.endpoint", server->endpoint_json() + "\n");
      // A null token_file leaves control.token absent. That is the only row where the caller's own
      // "token" parameter survives into the request.
      if (c.token_file) home.write("control.token", c.token_file);
      EXPECT_EQ(node_call({home.path(), {}}, c.op, c.params, 2s), Json(7)) << c.name;
      const auto got = server->requests();
      // One call must produce exactly one request line on the connection.
      ASSERT_EQ(got.size(), 1u) << c.name;
      std::string expected = c.expected;
      // The id is the client's choice, so it is read from the captured line and put in place of
      // the placeholder. For example, id 3 turns "id":ID into "id":3.
      expected.replace(expected.find("ID"), 2, std::to_string(id_of(got[0])));
      // The request must end in exactly one line feed, with nothing after it.
      EXPECT_EQ(got[0], expected + "\n") << c.name << (tcp ? " over TCP" : " over the Unix socket");
    }
  }
}

// What reaches the caller when the node answers in odd ways; the same on both transports. The failure
// tells how the call ended: the time-out's "would block" for a node that answers later than the
// time-out or never finishes its line, never the text of the closed connection that follows. The other
// cases' time-outs only bound a busy machine's wait.
TEST(NodeApi, AnswersOnTheWire) {
  // This is the time-out's text. Both "never answers" and the trickling node expect it, rather
  // than the closed-connection error that follows when the handler gives up.
  const auto would_block = local("local API: Resource temporarily unavailable (os error 11)");
  struct Case {
    const char* name;
    NodeServer::Handler handler;
    std::chrono::milliseconds timeout;
    NodeResult expected;
  } cases[] = {
      {"result and no line feed before close", NodeServer::answer(R"({"ok":true})"), 30s, Json(nullptr)},
      {"bytes after the line feed are ignored", NodeServer::answer("{\"ok\":true,\"result\":1}\n{\"ok\":false}\n"), 30s,
       Json(1)},
      {"closed without writing", NodeServer::answer(""), 30s,
       std::unexpected(local("The Quvo AI helper sent an unreadable answer."))},
      {"never answers", [](int, const std::string&) { std::this_thread::sleep_for(1500ms); }, 300ms,
       std::unexpected(would_block)},
      {"trickles a line that never ends",
       [](int fd, const std::string&) {
         // One brace goes out every 50 ms for up to 40 rounds, about 2 s in all and well past the
         // 500 ms time-out. So the line is still open when the client stops waiting, and a failed
         // send ends the handler early.
         for (int i = 0; i < 40; ++i) {
           // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test
           // process.
           if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) return;
           std::this_thread::sleep_for(50ms);
         }
       },
       500ms, std::unexpected(would_block)},
      {"answer past the size limit",
       [](int fd, const std::string&) { NodeServer::send_all(fd, std::string(kMaxNodeAnswerBytes + 65536, ' ')); }, 30s,
       std::unexpected(local("local API: answer too long"))},
      {"not UTF-8", NodeServer::answer("{\"ok\":true,\"result\":\"\xff\"}\n"), 30s,
       std::unexpected(local("local API: stream did not contain valid UTF-8"))},
  };
  for (const bool tcp : {false, true}) {
    for (auto& c : cases) {
      TempDir home;
      std::unique_ptr<NodeServer> server =
          tcp ? std::make_unique<NodeServer>(c.handler) : std::make_unique<NodeServer>(home / "node.sock", c.handler);
      // Unlike the endpoint written in SendsExactRequestLines, this one has no trailing line feed,
      // so both forms of the file must be accepted.
      if (tcp) home.write("node.endpoint", server->endpoint_json());
      EXPECT_EQ(node_call({home.path(), {}}, "ping", Json::object(), c.timeout), c.expected) << c.name;
    }
  }
}

// How node.endpoint and node.sock decide where the call goes.
TEST(NodeApi, FindsTheNode) {
  // One TCP node serves every row. The answer "tcp" or "unix" shows which node the call reached,
  // and the rows differ only in the files written and whether a node also listens on node.sock.
  NodeServer tcp(NodeServer::answer("{\"ok\":true,\"result\":\"tcp\"}\n"));
  // The port text is spliced into the endpoint rows that must reach this listener.
  const std::string port = std::to_string(tcp.port());
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    bool unix_node;  // a node answering on node.sock
    NodeResult expected;
  } cases[] = {
      {"endpoint", R"({"host":"127.0.0.1","port":)" + port + R"(,"pid":5})", true, Json("tcp")},
      {"endpoint as an array", R"(["127.0.0.1",)" + port + "] \n", false, Json("tcp")},
      {"only node.sock", std::nullopt, true, Json("unix")},
      {"neither", std::nullopt, false, std::unexpected(NodeError::not_running())},
      {"endpoint without listener, node.sock not tried", R"({"host":"127.0.0.1","port":1})", true,
       std::unexpected(NodeError::not_running())},
      {"any 127/8 address is loopback", R"({"host":"127.0.0.2","port":1})", false,
       std::unexpected(NodeError::not_running())},
      {"IPv6 loopback in brackets", R"({"host":"[::1]","port":1})", false, std::unexpected(NodeError::not_running())},
      {"IPv6 without brackets", R"({"host":"::1","port":1})", true, std::unexpected(local("bad endpoint file"))},
      {"a name", R"({"host":"localhost","port":1})", true, std::unexpected(local("bad endpoint file"))},
      {"not loopback", R"({"host":"10.0.0.5","port":1})", true,
       std::unexpected(local("endpoint is not a loopback address"))},
      {"IPv4-mapped loopback", R"({"host":"[::ffff:127.0.0.1]","port":1})", true,
       std::unexpected(local("endpoint is not a loopback address"))},
      {"no port", R"({"host":"127.0.0.1"})", true, std::unexpected(local("unreadable node.endpoint"))},
      {"port out of range", R"({"host":"127.0.0.1","port":70000})", true,
       std::unexpected(local("unreadable node.endpoint"))},
      {"negative port", R"({"host":"127.0.0.1","port":-1})", true, std::unexpected(local("unreadable node.endpoint"))},
      {"fractional port", R"({"host":"127.0.0.1","port":80.5})", true,
       std::unexpected(local("unreadable node.endpoint"))},
      {"key twice", R"({"host":"127.0.0.1","port":1,"port":)" + port + "}", true,
       std::unexpected(local("unreadable node.endpoint"))},
      {"trailing text", R"({"host":"127.0.0.1","port":)" + port + "} x", true,
       std::unexpected(local("unreadable node.endpoint"))},
      {"not UTF-8 counts as no file", std::string("\xff"), true, Json("unix")},
  };
  for (const auto& c : cases) {
    TempDir home;
    // A node on node.sock is started only for rows that ask for one; otherwise the socket file
    // does not exist at all.
    std::optional<NodeServer> unix_node;
    if (c.unix_node) unix_node.emplace(home / "node.sock", NodeServer::answer("{\"ok\":true,\"result\":\"unix\"}\n"));
    // The rows show that a readable node.endpoint decides the route even when nothing answers on
    // its port: node.sock is not tried as a fallback. A file that is not UTF-8 is treated as
    // absent, so the call goes to node.sock.
    if (c.endpoint) home.write("node.endpoint", *c.endpoint);
    EXPECT_EQ(node_call({home.path(), {}}, "ping", Json::object(), 2s), c.expected) << c.name;
  }
}

// node.endpoint holds garbage, yet the error is the op refusal rather than "unreadable
// node.endpoint". That shows the op is checked before any file is read. The check is
// case-sensitive, since "Ping" is refused.
TEST(NodeApi, RefusesOperationsOffTheListBeforeReadingAnything) {
  TempDir home;
  home.write("node.endpoint", "garbage");
  EXPECT_EQ(node_call({home.path(), {}}, "shell.exec", Json::object(), 1s),
            std::unexpected(local("operation not allowed: shell.exec")));
  EXPECT_EQ(node_call({home.path(), {}}, "Ping", Json::object(), 1s),
            std::unexpected(local("operation not allowed: Ping")));
}

// 8 threads of 25 calls give 200 requests. 200 distinct ids means no two calls, even concurrent
// ones, shared an id, and the smallest id being at least 1 means none was 0.
TEST(NodeApi, RequestIdsAreUniqueAcrossThreads) {
  TempDir home;
  NodeServer server(home / "node.sock", NodeServer::answer("{\"ok\":true}\n"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(node_call({home.path(), {}}, "ping", Json::object(), 2s));
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> ids;
  for (const auto& r : server.requests()) ids.insert(id_of(r));
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_GE(*ids.begin(), 1u);
}

// A node that hangs up while a large request is still being written gives an error, not SIGPIPE.
TEST(NodeApi, WritingToAClosedNodeRaisesNoSignal) {
  TempDir home;
  // The server is given no handler, so no answer is ever written.
  NodeServer server(home / "node.sock", nullptr);
  // 8u << 20 is 8,388,608 bytes of parameter, large enough that the client is still writing when
  // the connection closes.
  const Json params{{"blob", std::string(8u << 20, 'x')}};
  const auto result = node_call({home.path(), {}}, "ping", params, 2s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, NodeErrorKind::Local);
  // Only the prefix is checked, because the rest is the system's text for the failed write.
  EXPECT_TRUE(result.error().message.starts_with("local API: ")) << result.error().message;
}

// A listener of another user, on node.sock or on the port of node.endpoint, gets neither the request
// nor the token.
TEST(NodeApi, SendsNothingToAListenerOfAnotherUser) {
  // With no second account to listen as, account() gives null and the test is skipped.
  const passwd* other = test::OtherAccountListener::account();
  if (!other) GTEST_SKIP() << "needs root to listen as another user";
  for (const bool tcp : {false, true}) {
    TempDir home;
    home.write("control.token", "secret-token");
    // perms::all opens the home to every user, so the other account can create node.sock inside
    // it.
    std::filesystem::permissions(home.path(), std::filesystem::perms::all);
    // An empty socket_path makes the listener use TCP. one_connection stops it after the first
    // client.
    test::OtherAccountListener listener(
        *other, {.socket_path = tcp ? "" : (home / "node.sock").string(), .answer = "", .one_connection = true});
    ASSERT_TRUE(listener.ready());
    if (tcp) home.write("node.endpoint", R"({"host":"127.0.0.1","port":)" + std::to_string(listener.port()) + "}");
    // The error names the file that pointed at the foreign listener. received() staying empty
    // shows the ownership check came before any byte, token included, was written.
    EXPECT_EQ(node_call({home.path(), {}}, "ping", Json::object(), 1s),
              std::unexpected(local(tcp ? "local API: node.endpoint belongs to another user"
                                        : "local API: node.sock belongs to another user")));
    EXPECT_EQ(listener.received(), "") << "the other user's listener received bytes";
  }
}

// As a restarting node does: written beside `name` and renamed over it. With `same_times` the new file
// keeps the old one's modification time, so only its inode tells the two apart.
void replace_file(const TempDir& home, const std::string& name, std::string_view bytes, bool same_times) {
  struct stat old {};
  ASSERT_EQ(::stat((home / name).c_str(), &old), 0);
  home.write(name + ".tmp", bytes);
  // Copying the old access and modification times means a reader comparing size and times alone
  // would take the new file for the old one. In the first token case, "tok-B\n" is also the same
  // six bytes long as "tok-A\n".
  if (same_times) {
    const timespec times[2] = {old.st_atim, old.st_mtim};
    // With flags 0, utimensat follows symlinks and sets the access time, then the modification
    // time, from the two entries.
    ASSERT_EQ(::utimensat(AT_FDCWD, (home / (name + ".tmp")).c_str(), times, 0), 0);
  }
  // Renaming within the same directory swaps the file in one step, so a reader sees either the old
  // contents or the new ones.
  std::filesystem::rename(home / (name + ".tmp"), home / name);
}

// Absence of the key is returned as nullopt, which is how the test tells "no token sent" apart
// from any token text.
std::optional<std::string> token_of(const std::string& request) {
  const Json doc = Json::parse(request);
  if (!doc.contains("token")) return std::nullopt;
  return doc["token"].get<std::string>();
}

// Between two calls the node home's token changes; the second call never sends the first token, and a
// file the reading refuses is refused whether or not an earlier one was kept.
TEST(NodeApi, SendsTheTokenTheFileHoldsNow) {
  // Each case changes the home between two calls against the same node and compares the token that
  // each call sent.
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::optional<std::string> expected;
  } cases[] = {
      {"replaced, same size and times", [](const TempDir& h) { replace_file(h, "control.token", "tok-B\n", true); },
       "tok-B"},
      {"replaced, other size", [](const TempDir& h) { replace_file(h, "control.token", "token-C\n", false); },
       "token-C"},
      {"removed", [](const TempDir& h) { std::filesystem::remove(h / "control.token"); }, std::nullopt},
      {"replaced by a link to a FIFO",
       [](const TempDir& h) {
         ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
         std::filesystem::remove(h / "control.token");
         std::filesystem::create_symlink(h / "fifo", h / "control.token");
       },
       std::nullopt},
      {"replaced by a link to a folder",
       [](const TempDir& h) {
         std::filesystem::remove(h / "control.token");
         std::filesystem::create_directory_symlink(h.path(), h / "control.token");
       },
       std::nullopt},
      {"replaced by a file too large",
       [](const TempDir& h) { replace_file(h, "control.token", std::string(5u << 20, 'x'), false); }, std::nullopt},
      {"replaced by text not UTF-8", [](const TempDir& h) { replace_file(h, "control.token", "tok-\xff\n", true); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir home;
    NodeServer server(home / "node.sock", NodeServer::answer("{\"ok\":true}\n"));
    home.write("control.token", "tok-A\n");
    // The first call always sends tok-A, read from the file written just before it.
    ASSERT_TRUE(node_call({home.path(), {}}, "ping", Json::object(), 2s)) << c.name;
    c.change(home);
    ASSERT_TRUE(node_call({home.path(), {}}, "ping", Json::object(), 2s)) << c.name;
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(token_of(got[0]), "tok-A") << c.name;
    // Rows that expect nullopt show that a refused file leaves the request without a token rather
    // than reusing tok-A: a link to a FIFO, a link to a folder, 5u << 20 bytes (5,242,880), or
    // text that is not UTF-8. The call still succeeds.
    EXPECT_EQ(token_of(got[1]), c.expected) << c.name;
  }
}

// A node that restarts on another port replaces node.endpoint; the next call goes to the new port.
TEST(NodeApi, FollowsANewEndpoint) {
  TempDir home;
  NodeServer first(NodeServer::answer("{\"ok\":true,\"result\":1}\n"));
  NodeServer second(NodeServer::answer("{\"ok\":true,\"result\":2}\n"));
  home.write("node.endpoint", first.endpoint_json());
  EXPECT_EQ(node_call({home.path(), {}}, "ping", Json::object(), 2s), Json(1));
  // The replacement keeps the old file's times, so reaching the second node shows that the
  // endpoint is read again on each call, not remembered from the first.
  replace_file(home, "node.endpoint", second.endpoint_json(), true);
  EXPECT_EQ(node_call({home.path(), {}}, "ping", Json::object(), 2s), Json(2));
}

}  // namespace
}  // namespace quvo
