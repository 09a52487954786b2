// The two sides of the local API together: the host's client against the real quvo-node, also while
// other clients misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>

#include "node/home.h"
#include "node/local_api.h"
#include "quvo-node/operations.h"
#include "support/node_harness.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

class NodeContract : public ::testing::Test {
 protected:
  void SetUp() override {
    write_paired(home_);
    write_file(home_ / "config.json", R"({"api_url":"https://api.test/"})");
  }
  NodeHome node_home() const { return NodeHome{home_, "https://api.test"}; }
  TempDir root_ = make_temp_dir("node-contract");
  fs::path home_ = root_ / "home";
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

// Connections that send their request a byte at a time, or nothing, cannot keep the host out: each
// has one deadline for its whole line (5 s), and the newest connection is read while older ones wait.
TEST_F(NodeContract, SlowClientsOnThePortNeverKeepTheHostOut) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  constexpr int kSlow = 80;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = node.open(Transport::Tcp);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  int open = kSlow;
  while (open > 0 && std::chrono::steady_clock::now() - start < 10s) {
    auto pong = node_call(node_home(), "ping", Json::object(), 2s);
    EXPECT_TRUE(pong) << node_error_message(pong.error());
    // One byte a second per connection: any wait per read would be met every time.
    for (int& fd : slow) {
      if (fd < 0) continue;
      char c;
      const bool gone = ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || ::send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
      if (gone) {
        ::close(fd);
        fd = -1;
        --open;
      }
    }
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(open, 0) << "slow connections still open after 10 s";
  for (int fd : slow)
    if (fd >= 0) ::close(fd);
  EXPECT_TRUE(node_call(node_home(), "status", Json::object(), 5s));
}

// Connections of another account to the port are closed at once, so they hold nothing.
TEST_F(NodeContract, ConnectionsOfAnotherUserAreClosedAtOnce) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to connect as another user";
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  const NJson endpoint = NJson::parse(file_text(home_ / "node.endpoint"));
  const uint16_t port = endpoint["port"].get<uint16_t>();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls in the forked child: 100 connections, each must end within 2 s.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(1);
    char held = 0;
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 2000) != 1 || ::recv(fd, &c, 1, 0) != 0) held = 1;
    }
    [[maybe_unused]] auto w = ::write(report[1], &held, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char held = 1;
  EXPECT_EQ(::read(report[0], &held, 1), 1);
  EXPECT_EQ(held, 0) << "a connection of another user stayed open";
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(report[0]);
  EXPECT_TRUE(node_call(node_home(), "ping", Json::object(), 2s));
}

// The node's processor time in clock ticks.
long cpu_ticks(pid_t pid) {
  std::istringstream stat(file_text("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long ticks = 0;
  for (int i = 1; stat >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return ticks;
}

// Out of descriptors, the node neither spins nor stays deaf: it drops the connection that waited
// longest, or, with none to drop, waits a little before it accepts again.
TEST_F(NodeContract, RunningOutOfDescriptorsNeitherSpinsNorLocksTheHostOut) {
  RunningNode node(home_);
  ASSERT_TRUE(node.wait_ready()) << node.log();
  const long tick = ::sysconf(_SC_CLK_TCK);
  struct Case {
    const char* name;
    rlim_t limit;            // descriptors the node may have open
    bool answers_meanwhile;  // whether the host is served while the limit holds
  } cases[] = {
      {"silent connections fill what is left", 40, true},
      {"not one descriptor left", 4, false},
  };
  for (const auto& c : cases) {
    rlimit old{};
    ASSERT_EQ(::prlimit(node.pid(), RLIMIT_NOFILE, nullptr, &old), 0) << c.name;
    const rlimit low{c.limit, old.rlim_max};
    ASSERT_EQ(::prlimit(node.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << c.name;
    std::vector<int> silent;
    for (int i = 0; i < 60; ++i) silent.push_back(node.open(Transport::Tcp));
    const long before = cpu_ticks(node.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks(node.pid()) - before, tick / 4) << c.name << ": the node spins";
    if (c.answers_meanwhile) {
      auto pong = node_call(node_home(), "ping", Json::object(), 2s);
      EXPECT_TRUE(pong) << c.name << ": " << node_error_message(pong.error());
    }
    ASSERT_EQ(::prlimit(node.pid(), RLIMIT_NOFILE, &old, nullptr), 0) << c.name;
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
    auto pong = node_call(node_home(), "ping", Json::object(), 3s);
    EXPECT_TRUE(pong) << c.name << ": " << node_error_message(pong.error());
  }
}

// A node that was killed leaves its endpoint behind, and anyone may then listen on that port. The
// next node's token never reaches that listener, and a node that ends removes endpoint and token.
TEST_F(NodeContract, AStaleEndpointNeverReceivesALiveToken) {
  uint16_t stale_port = 0;
  {
    // Nobody connects to this node, so no closed connection keeps its port from being bound again.
    RunningNode killed(home_);
    const auto published = [&] { return fs::exists(home_ / "control.token") && fs::exists(home_ / "node.endpoint"); };
    for (int i = 0; i < 500 && !published(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(published()) << killed.log();
    stale_port = NJson::parse(file_text(home_ / "node.endpoint"))["port"].get<uint16_t>();
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.finished(5s));
  }
  ASSERT_TRUE(fs::exists(home_ / "node.endpoint"));

  // The test's own listener on the stale port records every request line it gets.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(stale_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string received;
  std::thread recorder([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) continue;
      timeval tv{0, 200000};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n > 0) {
        std::lock_guard lock(mutex);
        received.append(buf, static_cast<size_t>(n));
      }
      ::close(conn);
    }
  });
  // The host keeps calling while the next node starts and publishes its files.
  std::thread host([&] {
    while (!stop) node_call(node_home(), "ping", Json::object(), 200ms);
  });
  std::string token;
  {
    RunningNode next(home_);
    EXPECT_TRUE(next.wait_ready()) << next.log();
    token = next.token();
    EXPECT_TRUE(node_call(node_home(), "ping", Json::object(), 2s));
    std::this_thread::sleep_for(300ms);
    next.signal(SIGTERM);
    EXPECT_TRUE(next.finished(5s));
  }
  stop = true;
  host.join();
  recorder.join();
  ::close(listener);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(received.find(token), std::string::npos) << "the live token reached the stale port";
  EXPECT_FALSE(fs::exists(home_ / "node.endpoint"));
  EXPECT_FALSE(fs::exists(home_ / "control.token"));
}

}  // namespace
}  // namespace quvo::test
