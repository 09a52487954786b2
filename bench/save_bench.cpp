// save_file of 1 GiB from a page through the real bridge (its web-process part hands the bytes over
// when it is installed, as in the program), beside `cp` of a 1 GiB file in the same folder. Three figures: the time,
// the host's peak memory above what it held before the call (goal: under 64 MB; cp's own peak is its baseline), and the
// longest stall of the host's main loop during the call (goal: under 50 ms; the baseline is the idle loop over the same
// time). The page's own 1 GiB array lives in its web process and is not counted. Run under a display: bench/run does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "files/files.h"
#include "platform/app/app.h"
#include "platform/base/json.h"
#include "platform/base/main_loop.h"
#include "platform/bridge/ipc.h"
#include "support/page_script.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint64_t kSize = 1ull << 30;

using quvo::test::run_until;

// A line of /proc/self/status in kilobytes ("VmRSS", "VmHWM").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::string_view(key).size() + 1);
  return -1;
}

// The longest gap between two runs of a 1 ms timer on the main loop, while it runs.
struct StallMeter {
  Clock::time_point last = Clock::now();
  double longest_ms = 0;
  quvo::platform::LoopSource timer;
  void start() {
    last = Clock::now();
    longest_ms = 0;
    timer = quvo::platform::add_timeout(1ms, [this] {
      const auto now = Clock::now();
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      return true;
    });
  }
  double stop() {
    timer.cancel();
    return longest_ms;
  }
};

// Runs the async function body `script` in the page; true when it answered true.
bool run_in_page(WebKitWebView* view, const std::string& script) {
  const auto answer = quvo::test::run_in_page(view, script, 600s);
  if (!answer) std::fprintf(stderr, "page: %s\n", answer.error().c_str());
  return answer == "true";
}

// `cp` of `from` to `to`: milliseconds and cp's peak resident memory in MB.
std::pair<double, double> copy_with_cp(const std::filesystem::path& from, const std::filesystem::path& to) {
  const char* argv[] = {"cp", from.c_str(), to.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return {-1, -1};
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {ms, usage.ru_maxrss / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) {
    std::printf("save_bench: needs a display (run under xvfb-run -a dbus-run-session)\n");
    return 0;
  }
  const quvo::test::TempDir dir("quvo-save-bench-");
  const auto source = dir / "source.bin", copied = dir / "copied.bin", target = dir / "saved.bin";
  {
    std::vector<char> block(8 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7 + 3) & 255);
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t written = 0; written < kSize; written += block.size()) out.write(block.data(), block.size());
  }

  quvo::Context context =
      quvo::generate_context(quvo::platform::WebClientAssets(quvo::generated::web_client_assets())).value();
  auto& app = quvo::platform::App::build(quvo::app_config(context), false);
  quvo::install_command_channel(app, context);
  app.manage(std::make_shared<quvo::AppState>());
  quvo::platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  WebKitWebView* view = app.create_window(options).value()->web_view();
  run_until([&] { return !webkit_web_view_is_loading(view); }, 30s);

  // The page's bytes are made before anything is measured.
  if (!run_in_page(view, "window.__bytes = new Uint8Array(" + std::to_string(kSize) +
                             "); for (let i = 0; i < 256; i++) window.__bytes[i] = i; "
                             "window.__bytes.copyWithin(256, 0); return true;")) {
    std::printf("save_bench: the page could not make its bytes\n");
    return 1;
  }
  StallMeter meter;
  meter.start();
  run_until([] { return false; }, 2s);
  const double idle_stall = meter.stop();

  // Rounds of one save and one cp each, so that every ratio compares two runs made moments apart.
  std::vector<double> save_times, cp_times, ratios;
  double extra_mb = 0, cp_mb = 0, stall = 0;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(target);
    std::filesystem::remove(copied);
    // Each copy starts with nothing waiting to be written back, so that neither pays for the last one's
    // (or the source file's) gigabyte.
    ::sync();
    quvo::record_save_target(target);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from here
    const long before_kb = status_kb("VmRSS");
    meter.start();
    const auto start = Clock::now();
    const bool saved = run_in_page(view,
                                   "return await window.__quvoBridge.invoke('save_file', window.__bytes, "
                                   "{'x-save-path': encodeURIComponent(" +
                                       quvo::Json(target.string()).dump() + ")}) === true;");
    const double save_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    stall = std::max(stall, meter.stop());
    extra_mb = std::max(extra_mb, (status_kb("VmHWM") - before_kb) / 1024.0);
    if (!saved || std::filesystem::file_size(target) != kSize) {
      std::printf("save_bench: save_file failed\n");
      return 1;
    }
    ::sync();
    const auto [cp_ms, cp_peak] = copy_with_cp(source, copied);
    cp_mb = std::max(cp_mb, cp_peak);
    save_times.push_back(save_ms);
    cp_times.push_back(cp_ms);
    ratios.push_back(save_ms / cp_ms);
    std::printf("  round %d: save_file %.1f ms, cp %.1f ms, %.2fx\n", round + 1, save_ms, cp_ms, save_ms / cp_ms);
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double save_ms = median(save_times), cp_ms = median(cp_times), ratio = median(ratios);

  std::printf("save_file of 1 GiB from a page, beside cp of 1 GiB (%s), median of %d rounds\n",
              quvo::platform::ipc_stats().given_taken ? "through the bridge's web-process part" : "in requests",
              rounds);
  std::printf("  time         save_file %8.1f ms   cp %8.1f ms   %.2fx (median of the rounds' ratios)\n", save_ms,
              cp_ms, ratio);
  std::printf("  peak memory  save_file +%7.1f MB   cp %7.1f MB (goal: under 64 MB)\n", extra_mb, cp_mb);
  std::printf("  main loop    longest stall %6.1f ms   idle %6.1f ms (goal: under 50 ms)\n", stall, idle_stall);
  std::printf("summary | save_file 1 GiB from a page, time | %.0f ms | cp %.0f ms | %.2fx | <= 4x\n", save_ms, cp_ms,
              ratio);
  std::printf("summary | save_file 1 GiB, host's peak extra memory | %.1f MB | cp peak %.1f MB | %.2fx | < 64 MB\n",
              extra_mb, cp_mb, extra_mb / cp_mb);
  std::printf("summary | save_file 1 GiB, longest main-loop stall | %.1f ms | idle loop %.1f ms | %.2fx | < 50 ms\n",
              stall, idle_stall, stall / std::max(idle_stall, 0.1));
  std::fflush(stdout);
  std::filesystem::remove_all(dir.path());  // _exit skips the folder's owner
  _exit(0);
}
