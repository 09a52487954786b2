// The real quvo-node's link to the local backend: linked after a pairing, a truthful state and
// last error when it cannot link, a revocation by the account that ends `run` with code 3, and
// connecting a revoked computer again.
#include <gtest/gtest.h>

#include <thread>

#include "support/backend.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"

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

}  // namespace
}  // namespace quvo::test
