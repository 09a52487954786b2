#pragma once
// The node's log: one time-stamped line per record on standard output, which the host appends
// to node.log. Tokens, keys and signatures are never logged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::node {

// A line longer than this is cut: nothing one record says needs more.
inline constexpr size_t kLogLineBytes = 2000;
// When standard output is a file and a line would take it past this size, the file is emptied
// first, so node.log stays bounded however long the node runs. The host keeps one older copy,
// moved aside when a node starts and finds the file larger than half of this.
inline constexpr uint64_t kLogFileBytes = 10'000'000;

void log_line(std::string_view message);

// "<what>: <the system's words for errno>", for a log line or an error; read errno before anything
// else can change it.
std::string errno_text(std::string_view what);

// What a server said, fit to stand in one log line or status text: control characters as blanks,
// invalid UTF-8 replaced, and at most `chars` characters, "…" marking a cut.
std::string server_words(std::string_view text, size_t chars = 200);

// For a line about something that can happen many times a second: the first time is told, then at
// most one a period, counting those left untold in between.
class RepeatLimit {
 public:
  explicit RepeatLimit(double period_s = 60) : period_s_(period_s) {}
  // At `now_s` (seconds on a steady clock): nullopt when this occurrence stays untold, else how many
  // went untold since the last one told.
  std::optional<uint64_t> admit(double now_s);

 private:
  double period_s_;
  std::optional<double> last_told_;
  uint64_t untold_ = 0;
};

// Seconds on a steady clock, for RepeatLimit and for measuring waits.
double steady_seconds();

}  // namespace quvo::node
