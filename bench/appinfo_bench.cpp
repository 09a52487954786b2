// app_info, which every page asks first and which runs on the main thread, in a process that holds as
// much memory as the program with its web engine does, beside the same call in the same process
// before it held that memory. Starting the `hostname` program is the only part of the call whose cost
// could grow with the process: a child made by copying the process's page tables does.
// Usage: appinfo_bench [rounds]
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "context/context.h"
#include "core/state.h"
#include "program/app_info.h"
#include "summary.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
  // The name comes from the program, as on a desktop whose session does not export it.
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  quvo::AppState state;
  (void)quvo::app_info(state);  // the program's files in the page cache
  const double small_ms = quvo::bench::median_ms(rounds, [&] { (void)quvo::app_info(state); });

  // About what the program holds once its window shows the web client, every page of it touched.
  constexpr std::size_t kHeld = 1u << 30;
  void* held = ::mmap(nullptr, kHeld, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (held == MAP_FAILED) return 1;
  std::memset(held, 1, kHeld);
  const double large_ms = quvo::bench::median_ms(rounds, [&] { (void)quvo::app_info(state); });
  ::munmap(held, kHeld);

  std::printf("app_info, median of %d: %.2f ms holding 1 GiB more, %.2f ms before\n", rounds, large_ms, small_ms);
  quvo::bench::summary("app_info in a process holding 1 GiB, median", quvo::bench::amount(large_ms, "ms", 2),
                       "the same before it held it " + quvo::bench::amount(small_ms, "ms", 2), large_ms / small_ms,
                       "<= 1.2x");
  return 0;
}
