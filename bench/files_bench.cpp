// read_picked of a 64 MB file, through the command body the dispatcher runs (picked-set check, the
// hand-off to the blocking pool, the bounded read), against `cat FILE >/dev/null` on the same file
// in the same run. Goal: within 1.5x of cat.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "files.h"
#include "state.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double median_ms(int rounds, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const auto dir = std::filesystem::temp_directory_path() / ("quvo-files-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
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
    auto bytes = quvo::read_picked(state, file.string());
    if (!bytes) {
      std::fprintf(stderr, "read_picked failed: %s\n", bytes.error().c_str());
      std::exit(1);
    }
    total += bytes->size();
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
  std::printf("  read_picked %8.2f ms   cat >/dev/null %8.2f ms   ours/cat %.2fx (goal <= 1.5x)\n", ours, cat,
              ours / cat);
  std::filesystem::remove_all(dir);
  return total > 0 ? 0 : 1;
}
