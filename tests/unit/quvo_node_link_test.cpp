// The real quvo-node's link to the local backend: linked after a pairing, a truthful state and
// last error when it cannot link, a revocation by the account that ends `run` with code 3, and
// connecting a revoked computer again; and against edges that misbehave: one that flaps, one that
// lies about a revocation, one on an address the token may not go to.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "support/backend.h"
#include "support/node_harness.h"
#include "support/other_account_listener.h"
#include "support/temp_dir.h"
#include "unit/http_server.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

// Polls the node's status until its link record satisfies `done`; the last record seen.
template <typename Done>
NJson wait_link(RunningNode& node, Done done, std::chrono::seconds timeout = 20s) {
  NJson link;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const NJson status = node.result("status");
    if (status.is_object()) link = status["link"];
    if (link.is_object() && done(link)) break;
    if (node.finished(0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  return link;
}

NJson devices_of(const LocalBackend& backend) { return NJson::parse(backend.devices().dump(), nullptr, false); }

TEST(NodeLink, LinkedAfterPairingThenRevokedByTheAccount) {
  TempDir dir;
  const fs::path home = dir / "home";
  LocalBackend backend({"--pairing", "approve", "--after", "50"});
  ASSERT_FALSE(backend.origin().empty());
  ASSERT_EQ(run_cli(home, {"login", "--api", backend.origin(), "--edge", backend.origin()}).code, 0);

  RunningNode node(home);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  NJson link = wait_link(node, [](const NJson& l) { return l.value("state", "") == "connected"; });
  EXPECT_EQ(link.value("state", ""), "connected") << link.dump() << node.log();
  EXPECT_TRUE(link["last_error"].is_null());
  const auto file_state = [&] {
    return NJson::parse(file_text(home / "link.json"), nullptr, false).value("state", "");
  };
  for (int i = 0; i < 100 && file_state() != "connected"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(file_state(), "connected");
  const NJson devices = devices_of(backend);
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_TRUE(devices[0].value("linked", false));
  // The node renews its link with a held request carrying its own credentials.
  const auto links = backend.bodies_of("/v1/nodes/link");
  ASSERT_GE(links.size(), 2u);
  EXPECT_EQ(links[0].value("wait", -1), 0);
  EXPECT_GT(links.back().value("wait", 0), 0);
  EXPECT_EQ(links[0].value("deviceId", ""), devices[0].value("deviceId", "-"));

  ASSERT_TRUE(backend.control("revoke"));
  ASSERT_TRUE(node.finished(15s)) << node.log();
  EXPECT_EQ(node.exit_code(), 3);
  EXPECT_TRUE(fs::is_regular_file(home / "revoked.json"));
  EXPECT_EQ(file_state(), "revoked");
  EXPECT_EQ(run_cli(home, {"run"}).code, 3) << "a revoked home does not start again";

  // Its pairing is void: connecting again needs no --force, and the new pairing links.
  ASSERT_EQ(run_cli(home, {"login", "--api", backend.origin(), "--edge", backend.origin()}).code, 0);
  EXPECT_FALSE(fs::exists(home / "revoked.json"));
  RunningNode again(home);
  ASSERT_TRUE(again.wait_ready()) << again.log();
  link = wait_link(again, [](const NJson& l) { return l.value("state", "") == "connected"; });
  EXPECT_EQ(link.value("state", ""), "connected") << link.dump() << again.log();
}

TEST(NodeLink, StatesWhenItCannotLink) {
  LocalBackend backend;
  ASSERT_FALSE(backend.origin().empty());
  struct Case {
    const char* name;
    std::string edge;    // edge_url in config.json
    const char* tokens;  // tokens.json, or null for a home paired by hand
    const char* state;
    const char* error;  // a part of last_error
  } cases[] = {
      {"no credentials", backend.origin(), nullptr, "stopped", "no credentials"},
      {"credentials the service does not know", backend.origin(), R"({"deviceId":"dev-x","token":"unknown"})",
       "backoff", "did not accept this computer's credentials"},
      {"nothing listens", "http://127.0.0.1:1", R"({"deviceId":"dev-x","token":"t"})", "backoff", "network connection"},
      {"plain http beyond the local network", "http://192.0.2.7:9", R"({"deviceId":"dev-x","token":"t"})", "stopped",
       "must use https"},
      {"ws to a name", "ws://edge.example", R"({"deviceId":"dev-x","token":"t"})", "stopped", "must use https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home";
    write_paired(home, "dev-x");
    write_file(home / "config.json", NJson{{"api_url", backend.origin()}, {"edge_url", c.edge}}.dump());
    if (c.tokens) write_file(home / "tokens.json", c.tokens);
    RunningNode node(home);
    ASSERT_TRUE(node.wait_ready()) << node.log();
    const NJson link = wait_link(node, [&](const NJson& l) { return l.value("state", "") == c.state; });
    EXPECT_EQ(link.value("state", ""), c.state) << link.dump();
    EXPECT_NE(link.value("last_error", "").find(c.error), std::string::npos) << link.dump();
    if (std::string(c.state) == "backoff") {
      EXPECT_GT(link.value("next_retry_s", 0.0), 0.0) << link.dump();
    }
    EXPECT_FALSE(node.finished(0ms)) << "a node that cannot link keeps serving the app";
  }
}

// A paired home whose link goes to `edge` (with the API on `api`), as `login` leaves it.
void write_link_home(const fs::path& home, const std::string& api, const std::string& edge) {
  write_paired(home, "dev-x");
  write_file(home / "tokens.json", R"({"deviceId":"dev-x","token":"t"})");
  write_file(home / "config.json", NJson{{"api_url", api}, {"edge_url", edge}}.dump());
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An edge that answers one request well and the next with a server error carrying a message of a
// megabyte: the log gets one line for the breaks of a minute, and no line holds the message whole.
TEST(NodeLink, AFlappingEdgeDoesNotFillTheLog) {
  std::atomic<int> requests{0};
  const std::string huge(1'000'000, 'x');
  TestServer edge([&](TestServer&, int fd) {
    if (++requests % 2) return TestServer::respond(fd, 200, R"({"status":"ok"})");
    TestServer::respond(fd, 500, NJson{{"error", "broken"}, {"message", huge}}.dump());
  });
  TempDir dir;
  const fs::path home = dir / "home";
  write_link_home(home, edge.origin(), edge.origin());
  RunningNode node(home);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (requests < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(requests, 8);
  const std::string log = node.log();
  const size_t breaks = static_cast<size_t>(requests / 2);
  EXPECT_LT(count_of(log, "the link to the service broke"), breaks - 1) << log.substr(0, 2000);
  EXPECT_LT(log.size(), 20'000u);
  EXPECT_LT(file_text(home / "link.json").size(), 1000u);
}

// However long the node runs, node.log stays under its bound (10,000,000 bytes): a line that would
// take it past empties it first.
TEST(NodeLink, TheLogStaysBoundedWhileTheNodeRuns) {
  constexpr uintmax_t kBound = 10'000'000;
  TempDir dir;
  const fs::path home = dir / "home";
  write_paired(home);
  const fs::path log = dir / "home.log";  // where RunningNode appends the node's output
  write_file(log, "an old line\n");
  fs::resize_file(log, kBound - 10);
  RunningNode node(home);
  ASSERT_TRUE(node.wait_ready()) << node.log().substr(kBound - 10);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (node.log().find("node started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const std::string text = node.log();
  EXPECT_LT(text.size(), kBound);
  EXPECT_NE(text.find("older lines were removed"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("node started"), std::string::npos);
}

// Whatever answers on the edge address cannot make the node give up its pairing, nor get its token
// when another account of this computer listens there: a "revoked" counts only when the API confirms
// it with the same credentials.
TEST(NodeLink, ARevocationCountsOnlyWhenTheApiConfirmsIt) {
  const passwd* other = OtherAccountListener::account();
  for (const bool other_account : {false, true}) {
    SCOPED_TRACE(other_account ? "another account listens on the edge address" : "an edge of this user that lies");
    if (other_account && !other) {
      std::cerr << "skipped: needs root to listen as another user\n";
      continue;
    }
    const std::string revoked = R"({"error":"revoked","message":"This computer was removed from the account."})";
    std::optional<TestServer> own_edge;
    std::optional<OtherAccountListener> listener;
    std::string edge;
    if (!other_account) {
      own_edge.emplace([&](TestServer&, int fd) { TestServer::respond(fd, 403, revoked); });
      edge = own_edge->origin();
    } else {
      const std::string answer =
          "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(revoked.size()) + "\r\n\r\n" + revoked;
      listener.emplace(*other, OtherAccountListener::Options{.socket_path = "", .answer = answer});
      ASSERT_TRUE(listener->ready());
      edge = "http://127.0.0.1:" + std::to_string(listener->port());
    }

    TempDir dir;
    const fs::path home = dir / "home";
    LocalBackend backend({"--pairing", "approve", "--after", "50"});
    ASSERT_FALSE(backend.origin().empty());
    ASSERT_EQ(run_cli(home, {"login", "--api", backend.origin(), "--edge", edge}).code, 0);
    RunningNode node(home);
    ASSERT_TRUE(node.wait_ready()) << node.log();
    const char* expected = other_account ? "Another account" : "did not confirm";
    const NJson link = wait_link(node, [&](const NJson& l) {
      return l.value("state", "") == "backoff" && l.value("last_error", "").find(expected) != std::string::npos;
    });
    EXPECT_EQ(link.value("state", ""), "backoff") << link.dump() << node.log();
    EXPECT_NE(link.value("last_error", "").find(expected), std::string::npos) << link.dump();
    EXPECT_FALSE(node.finished(0ms)) << "the node ended with " << node.exit_code();
    EXPECT_FALSE(fs::exists(home / "revoked.json"));
    if (!other_account) {
      // The lie was checked with the API, which knows the computer is still in the account.
      const auto asked = backend.bodies_of("/v1/nodes/link");
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back().value("wait", -1), 0);
    } else {
      listener->stop();
      EXPECT_EQ(listener->received(), "") << "the other account's listener received the request";
    }
  }
}

}  // namespace
}  // namespace quvo::test
