// Parts of the node program tested inside this process, where a test can stand in for the clock or
// stop a writer between two steps: the stop of its waits, its log's repeat limit, the pace and the
// connection of its link, and the pairing's files under a kill at any step.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "link.h"
#include "log.h"
#include "node/home.h"
#include "pairing_files.h"
#include "stop_flag.h"
#include "support/loopback_listener.h"
#include "support/node_harness.h"
#include "support/temp_dir.h"

namespace quvo::test {
namespace {

using namespace std::chrono_literals;

// A stop that comes while a waiter has read the flag but not begun to wait still ends the wait.
// The host and the node read "paired" and "revoked" from the same files by one rule: a home paired
// with another service than the one expected is not paired, for the node as for the host.
TEST(NodeHomeRule, BothProgramsReadPairedAndRevokedAlike) {
  const std::string production(node::kProductionApiUrl), staging = "https://api.staging.morlu.ai";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;  // name, content; "/" at the end makes a folder
    std::string expected_api;                                // "" for none
    bool paired, revoked;
  } cases[] = {
      {"credentials for the expected service",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"https://api.staging.morlu.ai/"})"}},
       staging,
       true,
       false},
      {"credentials for another service",
       {{"paired.json", "{}"}, {"config.json", R"({"api_url":"https://elsewhere.example"})"}},
       staging,
       false,
       false},
      {"no config.json stands for production", {{"tokens.json", "{}"}}, staging, false, false},
      {"an empty api_url stands for production",
       {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"/"})"}},
       production,
       true,
       false},
      {"no service expected", {{"tokens.json", "{}"}, {"config.json", R"({"api_url":"https://x"})"}}, "", true, false},
      {"credentials a folder", {{"tokens.json/", ""}}, production, false, false},
      {"revoked", {{"tokens.json", "{}"}, {"revoked.json", "{}"}}, production, true, true},
      {"revoked.json a folder", {{"revoked.json/", ""}}, production, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [name, content] : c.files) {
      if (std::string_view(name).ends_with("/")) std::filesystem::create_directories(dir / name);
      else dir.write(name, content);
    }
    const NodeHome host{dir.path(), c.expected_api};
    const node::Home node{dir.path()};
    EXPECT_EQ(is_paired(host), c.paired) << "the host";
    EXPECT_EQ(node::is_paired(node, c.expected_api), c.paired) << "the node";
    EXPECT_EQ(is_revoked(host), c.revoked) << "the host";
    EXPECT_EQ(node::is_revoked(node), c.revoked) << "the node";
  }
}

TEST(NodeStopFlag, AStopBetweenTheCheckAndTheWaitIsNotLost) {
  std::thread stopper;
  std::atomic<bool> stop_returned{false};
  node::StopFlag* flag_ref = nullptr;
  bool first = true;
  node::StopFlag flag([&] {
    if (!std::exchange(first, false)) return;
    stopper = std::thread([&] {
      flag_ref->stop();
      stop_returned = true;
    });
    // Gives the stop every chance to land before the wait begins.
    for (int i = 0; i < 100 && !stop_returned; ++i) std::this_thread::sleep_for(1ms);
  });
  flag_ref = &flag;
  auto waited = std::async(std::launch::async, [&] { return flag.wait(3600); });
  const bool ended = waited.wait_for(20s) == std::future_status::ready;
  if (!ended) flag.stop();  // lets the test end when the first stop was lost
  EXPECT_TRUE(ended) << "the stop was lost and the wait ran on";
  EXPECT_TRUE(waited.get());
  stopper.join();
}

TEST(NodeLog, RepeatLimitTellsOnceAPeriodWithTheCount) {
  node::RepeatLimit limit(60);
  struct Case {
    double at;
    std::optional<uint64_t> told;
  } cases[] = {{0, 0},  {0.5, std::nullopt}, {30, std::nullopt}, {59.9, std::nullopt}, {60, 3}, {61, std::nullopt},
               {500, 1}};
  for (const auto& c : cases) EXPECT_EQ(limit.admit(c.at), c.told) << "at " << c.at;
}

// A one-thread HTTP server on 127.0.0.1 that keeps each connection open and answers every request
// with 200 {"status":"ok"}, counting connections and requests; `before_answer` runs first.
class KeepAliveEdge {
 public:
  explicit KeepAliveEdge(std::function<void()> before_answer) : before_answer_(std::move(before_answer)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~KeepAliveEdge() {
    listener_.stop();
    thread_.join();
    for (auto& [fd, buffer] : open_) ::close(fd);
  }
  std::string origin() const { return listener_.origin(); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      std::vector<pollfd> fds = {{listener_.stop_fd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
      for (const auto& [fd, buffer] : open_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      if (fds[0].revents) return;
      if (fds[1].revents) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          open_.emplace_back(fd, std::string());
          ++connections_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& o) { return o.first == fds[i].fd; });
        char buf[4096];
        const ssize_t n = ::recv(it->first, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(it->first);
          open_.erase(it);
          continue;
        }
        it->second.append(buf, static_cast<size_t>(n));
        answer_complete_requests(it->first, it->second);
      }
    }
  }
  void answer_complete_requests(int fd, std::string& buffer) {
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) return;
      size_t length = 0;
      const size_t at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(buffer.substr(at + 16));
      if (buffer.size() < end + 4 + length) return;
      buffer.erase(0, end + 4 + length);
      ++requests_;
      if (before_answer_) before_answer_();
      const std::string body = R"({"status":"ok"})";
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }

  std::function<void()> before_answer_;
  test::LoopbackListener listener_{16};
  std::vector<std::pair<int, std::string>> open_;
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
};

// The link asks again at once after a held request that took its time, but keeps a gap after one
// answered at once; either way its requests share one connection.
TEST(NodeLinkPace, KeepsAGapAfterAnAnswerThatCameAtOnce) {
  struct Case {
    const char* name;
    bool held;  // whether the edge lets the asked wait pass before it answers
  } cases[] = {{"answered at once", false}, {"held for the wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir / "home";
    std::atomic<double> now{1000};
    std::vector<double> waits;  // written by the link's thread, read after it has ended
    constexpr int kWaitS = 25;
    KeepAliveEdge edge([&] {
      if (c.held) now = now + kWaitS;
    });
    fs::create_directories(home);
    write_file(home / "tokens.json", R"({"deviceId":"dev-1","token":"tok"})");
    write_file(home / "config.json", NJson{{"api_url", edge.origin()}, {"edge_url", edge.origin()}}.dump());
    node::LinkClock clock{[&] { return now.load(); },
                          [&](node::StopFlag& stop, double s) {
                            waits.push_back(s);
                            now = now + s;
                            return stop.stopped();
                          }};
    node::Link link(node::Home{home}, node::now_seconds(), kWaitS, clock);
    link.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (edge.requests() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    link.stop();
    ASSERT_GE(edge.requests(), 6);
    EXPECT_EQ(edge.connections(), 1) << "each request opened a connection of its own";
    if (c.held) {
      EXPECT_TRUE(waits.empty()) << waits.size() << " waits between held requests";
    } else {
      // One gap after each held request the edge answered (the first request asks for no wait).
      EXPECT_GE(waits.size(), static_cast<size_t>(edge.requests() - 2));
      for (double w : waits) EXPECT_GE(w, node::kMinLinkGapS);
    }
  }
}

// A login killed after any step of writing a new pairing, over an old one that the account had
// revoked, leaves the old pairing (still revoked) or the new one (not revoked) once the next node
// command has settled the home, and no staged file with the new token. Even before that, the app
// never sees the new device as revoked.
TEST(NodePairingFiles, AKillAtAnyStepLeavesOneWholePairing) {
  const node::NewPairing fresh{R"({"api_url":"http://127.0.0.1:2"})", R"({"deviceId":"dev-new","token":"new"})",
                               R"({"deviceId":"dev-new"})"};
  const std::vector<std::pair<std::string, std::string>> old_files = {
      {"config.json", R"({"api_url":"http://127.0.0.1:2"})"},
      {"tokens.json", R"({"deviceId":"dev-old","token":"old"})"},
      {"paired.json", R"({"deviceId":"dev-old"})"}};
  const std::vector<std::pair<std::string, std::string>> new_files = {
      {"config.json", fresh.config}, {"tokens.json", fresh.tokens}, {"paired.json", fresh.paired}};
  // A process that is gone: its staged file is a leftover.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);

  std::vector<std::string> steps;
  {
    TempDir dir;
    fs::create_directories(dir / "home");
    ASSERT_TRUE(
        node::save_pairing(node::Home{dir / "home"}, fresh, [&](std::string_view s) { steps.emplace_back(s); }));
  }
  ASSERT_GE(steps.size(), 5u);
  for (size_t kill_after = 0; kill_after <= steps.size(); ++kill_after) {
    SCOPED_TRACE(kill_after < steps.size() ? "killed after " + steps[kill_after] : std::string("not killed"));
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    for (const auto& [name, text] : old_files) write_file(home / name, text);
    write_file(home / "revoked.json", "{}");
    write_file(home / ("tokens.json.tmp." + std::to_string(gone) + ".0"), fresh.tokens);
    const pid_t writer = ::fork();
    if (writer == 0) {
      size_t done = 0;
      (void)node::save_pairing(node::Home{home}, fresh, [&](std::string_view) {
        if (done++ == kill_after) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    ASSERT_GT(writer, 0);
    ::waitpid(writer, nullptr, 0);

    const NodeHome host_view{home, "http://127.0.0.1:2"};
    EXPECT_FALSE(is_revoked(host_view) && read_device_id(host_view) == "dev-new") << "the new pairing shows as revoked";
    node::settle_pairing(node::Home{home});
    const auto holds = [&](const auto& files) {
      return std::all_of(files.begin(), files.end(),
                         [&](const auto& file) { return test::file_text(home / file.first) == file.second; });
    };
    const bool old_whole = holds(old_files) && fs::exists(home / "revoked.json");
    const bool new_whole = holds(new_files) && !fs::exists(home / "revoked.json");
    EXPECT_TRUE(old_whole || new_whole);
    if (kill_after == steps.size()) {
      EXPECT_TRUE(new_whole);
    }
    for (const auto& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(".tmp.") == std::string::npos && !name.ends_with(".next")) << name << " was left";
    }
  }
}

}  // namespace
}  // namespace quvo::test
