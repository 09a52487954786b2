#pragma once
// A benchmark's headline figures, one line each, in the form bench/run collects into its summary
// table:  summary | <figure> | <value with unit> | <baseline name and value> | <ratio> | <goal>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace quvo::bench {

// "364 us": a number with its unit, rounded to `decimals`.
inline std::string amount(double value, const char* unit, int decimals = 0) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

// `ratio` is the figure over its baseline; a figure without a baseline passes an empty baseline and
// a ratio that is not a number, both shown as "-".
inline void summary(const std::string& figure, const std::string& value, const std::string& baseline, double ratio,
                    const std::string& goal) {
  char ratio_text[32] = "-";
  if (std::isfinite(ratio)) std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ratio);
  std::printf("summary | %s | %s | %s | %s | %s\n", figure.c_str(), value.c_str(),
              baseline.empty() ? "-" : baseline.c_str(), ratio_text, goal.empty() ? "-" : goal.c_str());
  std::fflush(stdout);
}

// The median wall time of `rounds` runs of `run`, in milliseconds.
template <class F>
double median_ms(int rounds, F&& run) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace quvo::bench
