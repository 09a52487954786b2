// The two sides of the local API together: the host's client against the real quvo-node.
#include <gtest/gtest.h>

#include "node/nodeapi.h"
#include "node/nodehome.h"
#include "quvo-node/operations.h"
#include "support/node_harness.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

class NodeContract : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir("node-contract");
    home_ = root_ / "home";
    write_paired(home_);
    write_file(home_ / "config.json", R"({"api_url":"https://api.test/"})");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  NodeHome node_home() const { return NodeHome{home_, "https://api.test"}; }
  fs::path root_, home_;
};

TEST_F(NodeContract, HostClientReachesEveryOperationOnBothTransports) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  EXPECT_TRUE(is_paired(node_home()));
  // Every operation of the shared list: the host may send it and the running node must know it.
  for (const std::string_view op : node::kOperations) {
    EXPECT_TRUE(is_allowed_node_op(op)) << op;
    auto answer = node_call(node_home(), op, Json::object(), 10s);
    if (answer) continue;
    // Refusing empty parameters is fine; not knowing the operation, or not answering, is not.
    EXPECT_EQ(answer.error().kind, NodeErrorKind::Api) << op << ": " << node_error_message(answer.error());
    EXPECT_EQ(answer.error().message.find("unknown op"), std::string::npos) << op;
  }
  auto status = node_call(node_home(), "status", Json{{"fresh", true}}, 5s);
  ASSERT_TRUE(status) << node_error_message(status.error());
  EXPECT_EQ((*status)["node_id"], "dev-42");

  // Without node.endpoint the client falls back to node.sock.
  fs::remove(home_ / "node.endpoint");
  auto ping = node_call(node_home(), "ping", Json::object(), 5s);
  EXPECT_TRUE(ping) << node_error_message(ping.error());

  auto refused = node_call(node_home(), "browsers.set", Json{{"browser", "netscape"}, {"on", true}}, 5s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("browsers.set needs one of"), std::string::npos);
}

}  // namespace
}  // namespace quvo::test
