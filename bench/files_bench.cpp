// read_picked of a 64 MB file against two floors on the same file in the same run: `cat FILE
// >/dev/null`, and one copy (this process reading the file into fresh memory).
// Two figures:
//   body: the command body the dispatcher runs (picked-set check, the blocking pool, opening and
//         checking the file, whose bytes the web process reads); goal within 1.5x of cat;
//   page: the whole command path, when a display is present: a page calls read_picked through the
//         bridge, holds the bytes in one ArrayBuffer and touches each of its pages (run under
//         xvfb-run -a dbus-run-session); goal within 1.5x of one copy.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/context.h"
#include "context/generated.h"
#include "core/command_channel.h"
#include "core/state.h"
#include "files/files.h"
#include "platform/app/app.h"
#include "platform/base/huge_pages.h"
#include "summary.h"
#include "support/page_script.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quvo::bench::median_ms;

bool cat_to_null(const std::filesystem::path& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", file.c_str(), nullptr};
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using quvo::test::run_until;

// One copy: the file read into fresh memory, as a program that only wants the bytes would (with the
// huge pages the page's buffer gets too).
std::size_t one_copy(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
  std::unique_ptr<char, decltype(&std::free)> memory(static_cast<char*>(std::aligned_alloc(2u << 20, size)),
                                                     &std::free);
  quvo::platform::advise_huge_pages(memory.get(), size);
  std::size_t at = 0;
  for (ssize_t n; at < size && (n = read(fd, memory.get() + at, size - at)) > 0;) at += static_cast<std::size_t>(n);
  close(fd);
  return at;
}

// Runs the async function body `script` in the page; true when it answered a positive number.
bool run_in_page(WebKitWebView* view, const std::string& script) {
  const auto answer = quvo::test::run_in_page(view, script, std::chrono::seconds(300));
  if (!answer) std::fprintf(stderr, "page: %s\n", answer.error().c_str());
  const auto value = quvo::Json::parse(answer.value_or("null"), nullptr, false);
  return value.is_number() && value.get<double>() > 0;
}

// Milliseconds per read_picked called from a page through the bridge; negative on failure.
double page_read_ms(const std::filesystem::path& file, int rounds) {
  quvo::Context context =
      quvo::generate_context(quvo::platform::WebClientAssets(quvo::generated::web_client_assets())).value();
  auto& app = quvo::platform::App::build(quvo::app_config(context), false);
  quvo::install_command_channel(app, context);
  auto state = std::make_shared<quvo::AppState>();
  state->picked_files.value.insert(file);
  app.manage(state);
  quvo::platform::WindowOptions options;
  options.label = "main";
  options.url = "index.html";
  auto* window = app.create_window(options).value_or(nullptr);
  if (!window) return -1;
  WebKitWebView* view = window->web_view();
  run_until([&] { return !webkit_web_view_is_loading(view); }, std::chrono::seconds(30));

  const quvo::Json path = file.string();
  auto loop = [&](int calls) {
    return "const b = window.__quvoBridge; let n = 0; for (let i = 0; i < " + std::to_string(calls) +
           "; i++) { const bytes = await b.invoke('read_picked', {path: " + path.dump() +
           "}); if (!(bytes.buffer instanceof ArrayBuffer)) return -1; let sum = 0;"
           " for (let at = 0; at < bytes.length; at += 4096) sum += bytes[at];"
           " n += bytes.length + (sum & 1); } return n;";
  };
  if (!run_in_page(view, loop(1))) return -1;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!run_in_page(view, loop(1))) return -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const quvo::test::TempDir dir("quvo-files-bench-");
  const auto file = dir / "picked.bin";
  {
    // Incompressible content of exactly the limit.
    std::vector<std::uint64_t> block(1 << 17);
    std::mt19937_64 random(42);
    FILE* out = std::fopen(file.c_str(), "wb");
    for (std::uint64_t written = 0; written < quvo::kReadPickedLimit; written += block.size() * 8) {
      for (auto& word : block) word = random();
      std::fwrite(block.data(), 8, block.size(), out);
    }
    std::fclose(out);
  }

  quvo::AppState state;
  state.picked_files.value.insert(file);
  std::size_t total = 0;
  auto read_once = [&] {
    auto bytes = quvo::read_picked_parcel(state, file.string());
    if (!bytes) {
      std::fprintf(stderr, "read_picked failed: %s\n", bytes.error().c_str());
      std::exit(1);
    }
    total += bytes->size();
  };
  auto copy_once = [&] {
    if (one_copy(file) != quvo::kReadPickedLimit) {
      std::fprintf(stderr, "one copy failed\n");
      std::exit(1);
    }
  };
  auto cat_once = [&] {
    if (!cat_to_null(file)) {
      std::fprintf(stderr, "cat failed\n");
      std::exit(1);
    }
  };
  // Warm the page cache and both paths.
  read_once();
  cat_once();

  double ours = 0, cat = 0;
  // Interleaved halves, so that a change of machine load touches both alike.
  for (int half = 0; half < 2; ++half) {
    ours += median_ms(rounds, read_once);
    cat += median_ms(rounds, cat_once);
  }
  ours /= 2;
  cat /= 2;
  std::printf("read_picked of a 64 MiB file (median of %d, twice interleaved)\n", rounds);
  std::printf("  body  read_picked %8.2f ms   cat >/dev/null %8.2f ms   ours/cat %.2fx (goal <= 1.5x)\n", ours, cat,
              ours / cat);
  quvo::bench::summary("read_picked 64 MiB, body", quvo::bench::amount(ours, "ms", 1),
                       "cat " + quvo::bench::amount(cat, "ms", 1), ours / cat, "<= 1.5x");
  const double copy = median_ms(rounds, copy_once);
  std::printf("  body  read_picked %8.2f ms   one copy %8.2f ms         ours/copy %.2fx\n", ours, copy, ours / copy);
  std::fflush(stdout);
  if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
    const double page = page_read_ms(file, rounds);
    const double cat_again = median_ms(rounds, cat_once);
    const double copy_again = median_ms(rounds, copy_once);
    if (page < 0) {
      std::printf("  page  read_picked failed\n");
    } else {
      std::printf("  page  read_picked %8.2f ms   cat >/dev/null %8.2f ms   ours/cat %.2fx\n", page, cat_again,
                  page / cat_again);
      std::printf("  page  read_picked %8.2f ms   one copy %8.2f ms         ours/copy %.2fx (goal <= 1.5x)\n", page,
                  copy_again, page / copy_again);
      quvo::bench::summary("read_picked 64 MiB into a page's ArrayBuffer", quvo::bench::amount(page, "ms", 1),
                           "one copy " + quvo::bench::amount(copy_again, "ms", 1), page / copy_again, "<= 1.5x");
    }
  } else {
    std::printf("  page  (no display: run under xvfb-run -a dbus-run-session for the whole command path)\n");
  }
  std::fflush(stdout);
  std::filesystem::remove_all(dir.path());  // _exit skips the folder's owner
  _exit(total > 0 ? 0 : 1);
}
