// Pairing, measured against the node's own times in the same run, with the local backend
// (tests/fixtures/backend.mjs, polled every 50 ms) and the real quvo-node.
//
//   pairing_bench [ROUNDS]
//
// 1. From pair_start to the code in a page's "pairing" event, against the floor: `quvo-node login
//    --json` run by itself, from its start to its code line.
// 2. From the backend's approval to the node started again (the pairing's own share: reading the
//    approval, the success steps, the restart), against the floor: from the approval to the end of
//    `login` run by itself.
// 3. From the backend's approval to the node reported running (the supervisor's state "running", which
//    the snapshots carry), against the floor: from the approval to the end of `login`, then
//    `quvo-node run` started by itself until it answers its first ping. The supervisor looks at a
//    node it has started on its next round, so this one holds up to one round of it.
// Goal for each: the host adds no more than 100 ms. ROUNDS (default 10) of each, alternating.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/command_channel.h"
#include "core/state.h"
#include "node/local_api.h"
#include "node/login_protocol.h"
#include "node/pairing.h"
#include "node/supervisor.h"
#include "summary.h"
#include "support/backend.h"
#include "support/gui_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quvo;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_node;
fs::path g_work;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

fs::path fresh_home(const char* stem) {
  static int n = 0;
  fs::path home = g_work / (std::string(stem) + std::to_string(n++));
  fs::create_directories(home);
  return home;
}

// `quvo-node login --json` with its output on a pipe.
struct LoginRun {
  platform::Child child;
  int out;
};

LoginRun start_login(const fs::path& home, const std::string& api) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  platform::Command c;
  c.program = g_node.string();
  c.args = {"--home", home.string(), "login", "--json", "--api", api, "--edge", api, "--name", "bench"};
  c.out = platform::Stdio::from(p[1]);
  auto child = platform::Child::spawn(c);
  ::close(p[1]);
  if (!child) std::abort();
  return {std::move(*child), p[0]};
}

// Reads until the output holds `needle` (true), or to its end (false); an empty needle reads to the end.
bool read_until(int fd, const std::string& needle) {
  std::string seen;
  char buf[4096];
  for (;;) {
    if (!needle.empty() && seen.find(needle) != std::string::npos) return true;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
}

double floor_code(test::LocalBackend& backend) {
  const auto home = fresh_home("floor-code");
  const auto t0 = Clock::now();
  LoginRun run = start_login(home, backend.origin());
  if (!read_until(run.out, "\"event\":\"code\"")) std::abort();
  const double took = ms_since(t0);
  run.child.signal(SIGTERM);
  (void)run.child.wait();
  ::close(run.out);
  return took;
}

// From the approval to the end of `login`, and to the node's first answer after that.
std::pair<double, double> floor_running(test::LocalBackend& backend) {
  const auto home = fresh_home("floor-run");
  LoginRun run = start_login(home, backend.origin());
  if (!read_until(run.out, "\"event\":\"code\"")) std::abort();
  const auto t0 = Clock::now();
  backend.control("approve");
  read_until(run.out, "");
  (void)run.child.wait();
  const double login_ended = ms_since(t0);
  ::close(run.out);
  platform::Command c;
  c.program = g_node.string();
  c.args = {"--home", home.string(), "run"};
  c.out = platform::Stdio::null();
  c.err = platform::Stdio::null();
  auto node = platform::Child::spawn(c);
  if (!node) std::abort();
  const NodeHome nh{home, ""};
  while (!node_call(nh, "ping", Json::object(), 1s)) std::this_thread::sleep_for(1ms);
  const double took = ms_since(t0);
  node->terminate(3s);
  (void)node->wait();
  return {login_ended, took};
}

// A fresh AppState over a fresh node home for `backend`, its supervisor noting when it runs the node.
struct HostRound {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<std::atomic<int64_t>> starting_at = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<int64_t>> running_at = std::make_shared<std::atomic<int64_t>>(0);

  explicit HostRound(test::LocalBackend& backend) {
    const auto home = fresh_home("host");
    state->server_config.api_url = backend.origin() + "/";
    state->server_config.edge_url = backend.origin() + "/";
    state->node_home = set_expected_api_url({home, ""}, state->server_config.api_url);
    fs::create_directories(home / "logs");
    state->supervisor = spawn_supervisor({state->node_home, home / "logs" / "node.log", g_node, true, {}},
                                         [starting = starting_at, running = running_at](SupState s) {
                                           const auto now = Clock::now().time_since_epoch().count();
                                           if (s == SupState::Starting) *starting = now;
                                           if (s == SupState::Running) *running = now;
                                         });
  }
  ~HostRound() {
    stop_login_helper(*state);
    stop_node(*state, StopReason::AppQuit);
  }
  bool pairing_over() { return !state->pairing_session.copy(); }
};

double host_code(platform::App& app, platform::WebWindow& page, test::LocalBackend& backend) {
  HostRound round(backend);
  (void)test::eval_js(page, "window.__codeAt = 0; 1");
  const double t0 = epoch_ms();
  if (!start_pairing(&app, round.state, false)) std::abort();
  double at = 0;
  test::run_until(
      [&] {
        auto v = test::eval_js(page, "window.__codeAt", 2s);
        at = v ? std::stod(*v) : 0;
        return at > 0;
      },
      20s);
  cancel_pairing(&app, round.state);
  test::run_until([&] { return round.pairing_over(); }, 10s);
  return at - t0;
}

// From the approval to the node started, and to the node running.
std::pair<double, double> host_running(platform::App& app, test::LocalBackend& backend) {
  HostRound round(backend);
  if (!start_pairing(&app, round.state, false)) std::abort();
  test::run_until([&] { return get_pairing_status(*round.state).state == "code"; }, 20s);
  const auto t0 = Clock::now();
  backend.control("approve");
  test::run_until([&] { return *round.running_at != 0; }, 20s);
  const Clock::time_point starting{Clock::duration(round.starting_at->load())};
  const Clock::time_point running{Clock::duration(round.running_at->load())};
  return {std::chrono::duration<double, std::milli>(starting - t0).count(),
          std::chrono::duration<double, std::milli>(running - t0).count()};
}

void report(const char* figure, const std::vector<double>& host, const std::vector<double>& floor) {
  const double h = median(host), f = median(floor);
  std::printf("%s: host %.1f ms, node alone %.1f ms, the host adds %.1f ms (medians of %zu)\n", figure, h, f, h - f,
              host.size());
  std::printf("  host:");
  for (double v : host) std::printf(" %.0f", v);
  std::printf("\n  node alone:");
  for (double v : floor) std::printf(" %.0f", v);
  std::printf("\n");
  bench::summary(std::string(figure) + ", median", bench::amount(h, "ms"), "node alone " + bench::amount(f, "ms"),
                 h / f, "<= node alone + 100 ms");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const char* bin = std::getenv("QUVO_NODE_BIN");
  g_node = bin && *bin ? fs::path(bin) : fs::canonical("/proc/self/exe").parent_path().parent_path() / "quvo-node";
  ::setenv("QUVO_NODE_BIN", g_node.c_str(), 1);
  const test::TempDir work("pairing-bench-");
  g_work = work.path();

  platform::App& app = test::gui_app();
  install_command_channel(app, generate_context(platform::WebClientAssets(generated::web_client_assets())).value());
  platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  const auto created = app.create_window(options);
  platform::WebWindow* page = created.value_or(nullptr);
  if (!page || !test::wait_loaded(*page)) {
    std::fprintf(stderr, "pairing_bench: no page: %s\n", created ? "it did not load" : created.error().c_str());
    return 1;
  }
  (void)test::eval_js(*page,
                      "window.__codeAt = 0; window.__quvoBridge.listen('pairing', p => { if (p.state === 'code' "
                      "&& !window.__codeAt) window.__codeAt = performance.timeOrigin + performance.now(); }); 1");
  test::pump(300ms);

  test::LocalBackend backend({"--pairing", "manual", "--interval", "0.05"});
  if (backend.origin().empty()) {
    std::fprintf(stderr, "pairing_bench: the local backend did not start\n");
    return 1;
  }
  std::vector<double> code_host, code_floor, start_host, start_floor, run_host, run_floor, start_to_running;
  for (int i = 0; i < rounds; ++i) {
    code_floor.push_back(floor_code(backend));
    code_host.push_back(host_code(app, *page, backend));
    const auto [login_ended, answered] = floor_running(backend);
    start_floor.push_back(login_ended);
    run_floor.push_back(answered);
    const auto [started, running] = host_running(app, backend);
    start_host.push_back(started);
    run_host.push_back(running);
    start_to_running.push_back(running - started);
  }
  report("pair_start to the code in a page", code_host, code_floor);
  report("approval to the node started", start_host, start_floor);
  report("approval to the node running", run_host, run_floor);
  std::printf("  of which the supervisor's start of the node to its first answered ping: %.1f ms (median)\n",
              median(start_to_running));
  std::error_code ec;
  fs::remove_all(g_work, ec);  // _Exit skips the folder's owner
  std::fflush(stdout);
  std::_Exit(0);
}
