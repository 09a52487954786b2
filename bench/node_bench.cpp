// The host's side of the local node, measured against baselines in the same run.
//
//   node_bench [IDLE_SECONDS]
//
// 1. node_call round trip against a bare Unix-socket echo, and the same exchange done by a bare client
//    (connect, write the request line, read the answer line, close) against that echo: the ratio is
//    what the client adds (allow-list, token file, request building, peer check, answer parsing).
//    Goal: within 1.5x.
// 2. Idle polling with a running node: the supervisor thread with the real quvo-node (from
//    QUVO_NODE_BIN, else beside this program's build folder) and the poller's ticks every 700 ms
//    (fresh every 20th, as with the main window hidden), for IDLE_SECONDS (default 60). Prints the
//    CPU time of this process (every thread) as a share of one core. Goal: under 0.5 %. For reference
//    it also prints the CPU time of one tick's work run back to back, without the wake-ups around it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/env.h"
#include "core/state.h"
#include "node/local_api.h"
#include "node/poller.h"
#include "node/supervisor.h"
#include "node_program.h"
#include "summary.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace quvo;

namespace {

constexpr const char* kAnswer = "{\"ok\":true,\"id\":1,\"result\":{\"pong\":true}}\n";

// One connection per request: read a line, answer, close; as the node does.
class EchoServer {
 public:
  explicit EchoServer(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0) std::abort();
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        size_t got = 0;
        while (got < sizeof buf) {
          const ssize_t n = ::read(c, buf + got, sizeof buf - got);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
          if (std::memchr(buf, '\n', got)) break;
        }
        [[maybe_unused]] auto w = ::write(c, kAnswer, std::strlen(kAnswer));
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.detach();  // it may still sit in accept on the closed socket; the process ends soon
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The baseline: the same bytes over the same socket, with nothing but the system calls.
bool bare_round_trip(const fs::path& sock, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return ::close(fd), false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return ::close(fd), false;
  char buf[512];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(buf, '\n', got)) break;
  }
  ::close(fd);
  return got > 0;
}

// Median of `rounds` batches, in microseconds per call.
template <class F>
double median_us(F&& call, int rounds, int per_round) {
  std::vector<double> samples;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!call()) std::abort();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / per_round);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// user + system time of another process, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < text.size()) {
    const auto space = text.find(' ', pos);
    fields.push_back(text.substr(pos, space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using bench::node_program;

}  // namespace

int main(int argc, char** argv) {
  const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const quvo::test::TempDir work("quvo-node-bench-");
  const fs::path& root = work.path();

  // 1. Round trip.
  {
    const fs::path home = root / "echo";
    fs::create_directories(home);
    std::ofstream(home / "control.token") << "0123456789abcdef0123456789abcdef\n";
    EchoServer echo(home / "node.sock");
    const NodeHome node_home{home, {}};
    const std::string request = R"({"id":1,"op":"ping","token":"0123456789abcdef0123456789abcdef"})"
                                "\n";
    auto ours = [&] { return node_call(node_home, "ping", Json::object(), 3s).has_value(); };
    auto bare = [&] { return bare_round_trip(home / "node.sock", request); };
    median_us(ours, 3, 200), median_us(bare, 3, 200);  // warm-up
    const double bare_us = median_us(bare, 15, 400);
    const double ours_us = median_us(ours, 15, 400);
    std::printf("node_call round trip (Unix socket echo)\n");
    std::printf("  bare client:   %8.2f us\n", bare_us);
    std::printf("  node_call:     %8.2f us\n", ours_us);
    std::printf("  ratio:         %8.2f x   (goal: within 1.5x)\n\n", ours_us / bare_us);
    quvo::bench::summary("node_call round trip", quvo::bench::amount(ours_us, "us", 1),
                         "bare socket client " + quvo::bench::amount(bare_us, "us", 1), ours_us / bare_us, "<= 1.5x");
  }

  // 2. Idle polling with the real node.
  const fs::path program = node_program();
  if (!fs::exists(program)) {
    std::printf("idle polling: %s not found; build quvo-node first\n", program.c_str());
    return 1;
  }
  const fs::path home = root / "home";
  fs::create_directories(home);
  fs::create_directories(root / "logs");
  std::ofstream(home / "paired.json") << R"({"deviceId":"bench","name":"Bench"})";
  AppState state;
  // As the program runs it: expecting the production backend, which a config.json without "api_url" names.
  state.node_home = set_expected_api_url({home, {}}, production_environment().api_url);
  state.supervisor = spawn_supervisor({state.node_home, root / "logs" / "node.log", program, true, {}}, {});
  const auto ready_by = Clock::now() + 15s;
  while (state.supervisor.state() != SupState::Running && Clock::now() < ready_by) std::this_thread::sleep_for(50ms);
  if (state.supervisor.state() != SupState::Running) {
    std::printf("idle polling: the node did not start (state %s)\n",
                std::string(sup_state_name(state.supervisor.state())).c_str());
    return 1;
  }
  std::ifstream log(root / "logs" / "node.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  const auto at = text.rfind("(pid ");
  const pid_t node_pid = at == std::string::npos ? -1 : std::stoi(text.substr(at + 5));

  std::this_thread::sleep_for(1s);
  {
    // The work of one tick without the wake-up around it, as a reference.
    const double before = cpu_seconds();
    const auto t = Clock::now();
    for (int i = 0; i < 200; ++i) poll_once(state, false);
    std::printf("one poller tick, back to back: %.1f us CPU, %.1f us wall\n", (cpu_seconds() - before) / 200 * 1e6,
                std::chrono::duration<double, std::micro>(Clock::now() - t).count() / 200);
  }
  const double host_before = cpu_seconds();
  timespec poller_before{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &poller_before);
  const double node_before = node_pid > 0 ? process_cpu_seconds(node_pid) : 0;
  const auto start = Clock::now();
  uint32_t counter = 0;
  while (Clock::now() - start < std::chrono::duration<double>(idle_seconds)) {
    std::this_thread::sleep_for(700ms);
    poll_once(state, counter % poll_period(false) == 0);
    ++counter;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double host_cpu = cpu_seconds() - host_before;
  timespec poller_after{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &poller_after);
  const double poller_cpu = static_cast<double>(poller_after.tv_sec - poller_before.tv_sec) +
                            static_cast<double>(poller_after.tv_nsec - poller_before.tv_nsec) / 1e9;
  const double node_cpu = node_pid > 0 ? process_cpu_seconds(node_pid) - node_before : 0;
  std::printf("idle polling with a running node, %.0f s, %u ticks\n", wall, counter);
  std::printf("  host (supervisor + poller): %.3f s CPU = %.3f %% of one core   (goal: under 0.5 %%)\n", host_cpu,
              100.0 * host_cpu / wall);
  std::printf("    of which the poller's ticks: %.3f s\n", poller_cpu);
  std::printf("  node (for reference):       %.3f s CPU = %.3f %% of one core\n", node_cpu, 100.0 * node_cpu / wall);
  std::printf("  last snapshot: %s\n", to_json(state.status_cache.copy()).dump().c_str());
  quvo::bench::summary("idle polling, host CPU", quvo::bench::amount(100.0 * host_cpu / wall, "% of a core", 3), "",
                       NAN, "< 0.5 %");

  stop_node(state, StopReason::AppQuit);
  return 0;
}
