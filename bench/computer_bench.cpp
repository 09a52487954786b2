// computer_state against a running real quvo-node, beside the bare node_call round trips it needs.
//
//   computer_bench [ROUNDS]
//
// 1. `fresh`: build_computer_state(full false, fresh true) against one bare "status" call with
//    {"fresh": true}: what the host adds around its one round trip (the node home files, the
//    supervisor state, reading the answer). Goal: within 1.5x.
// 2. `full` and `fresh`: the same against the sum of its bare parts run one after another: the
//    "status", "activity" and "apps.installed" calls and one `workspaces list` run of the node
//    program. Goal: within 1.5x, or below when the parts run side by side.
// The two kinds of round alternate, so both see the same machine. The node program is
// QUVO_NODE_BIN, else quvo-node in the build folder.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "computer/access_state.h"
#include "core/state.h"
#include "node/local_api.h"
#include "node/nodeproc.h"
#include "node_program.h"
#include "platform/base/process.h"
#include "summary.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace quvo;

namespace {

constexpr const char* kApi = "http://127.0.0.1:8000";

using bench::node_program;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double micros(const std::function<void()>& fn) {
  const auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
  const fs::path program = node_program();
  if (!fs::is_regular_file(program)) {
    std::printf("computer_bench: %s not found; build quvo-node first\n", program.c_str());
    return 1;
  }
  ::setenv("QUVO_NODE_BIN", program.c_str(), 1);
  const quvo::test::TempDir work("quvo-computer-bench-");
  const fs::path& root = work.path();
  const fs::path home = root / "home";
  write(home / "paired.json", R"({"deviceId":"dev-bench","name":"Bench computer"})");
  write(home / "config.json", std::string(R"({"api_url":")") + kApi + "\"}");
  for (int i = 0; i < 40; ++i)
    write(root / "share" / "applications" / ("org.example.App" + std::to_string(i) + ".desktop"),
          "[Desktop Entry]\nType=Application\nName=App " + std::to_string(i) + "\n");
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(root / ("work" + std::to_string(i)));
    (void)run_node_cli(home, {"workspaces", "add", (root / ("work" + std::to_string(i))).string()});
  }
  write(root / "data" / "folders-off.json", R"(["/switched/off"])");
  fs::create_directories(root / "data" / "logs");

  platform::Command command{program.string(), {"--home", home.string(), "run"}};
  command.env = {{"XDG_DATA_DIRS", (root / "share").string()}, {"XDG_DATA_HOME", (root / "none").string()}};
  auto node = platform::Child::spawn(command);
  if (!node) {
    std::printf("computer_bench: cannot start the node: %s\n", platform::os_error_text(node.error()).c_str());
    return 1;
  }
  AppState state;
  state.node_home = {home, kApi};
  state.log_dir = root / "data" / "logs";
  state.supervisor = SupervisorHandle::detached(SupState::Running);
  bool ready = false;
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = node_call(state.node_home, "ping", Json::object(), 1s).has_value();
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  int failed = 0;
  if (!ready) {
    std::printf("computer_bench: the node did not answer\n");
    failed = 1;
  } else {
    const Json sample = build_computer_state(state, true, true);
    std::printf("full state: reachable %s, %zu apps, %zu folders\n", sample["reachable"].dump().c_str(),
                sample["apps"].size(), sample["folders"].size());

    std::vector<double> brief, bare_status;
    for (int i = 0; i < 10; ++i) (void)build_computer_state(state, false, true);
    for (int i = 0; i < rounds; ++i) {
      brief.push_back(micros([&] { (void)build_computer_state(state, false, true); }));
      bare_status.push_back(micros([&] { (void)node_call(state.node_home, "status", Json{{"fresh", true}}, 5s); }));
    }
    const int full_rounds = std::max(3, rounds / 10);
    std::vector<double> full, parts;
    for (int i = 0; i < full_rounds; ++i) {
      full.push_back(micros([&] { (void)build_computer_state(state, true, true); }));
      parts.push_back(micros([&] {
        (void)run_node_cli(home, {"workspaces", "list"});
        (void)node_call(state.node_home, "apps.installed", Json::object(), 45s);
        (void)node_call(state.node_home, "status", Json{{"fresh", true}}, 5s);
        (void)node_call(state.node_home, "activity", Json::object(), 5s);
      }));
    }
    const double b = median(brief), s = median(bare_status), f = median(full), p = median(parts);
    std::printf("computer_state fresh: median %.1f us over %d rounds; bare status call %.1f us\n", b, rounds, s);
    std::printf("computer_state full: median %.1f us over %d rounds; bare parts one after another %.1f us\n", f,
                full_rounds, p);
    quvo::bench::summary("computer_state fresh, median", quvo::bench::amount(b, "us"),
                         "bare status call " + quvo::bench::amount(s, "us"), b / s, "<= 1.5x");
    quvo::bench::summary("computer_state full and fresh, median", quvo::bench::amount(f / 1000, "ms", 2),
                         "bare calls and workspaces run " + quvo::bench::amount(p / 1000, "ms", 2), f / p, "<= 1.5x");
  }
  node->signal(SIGTERM);
  (void)node->wait();
  return failed;
}
