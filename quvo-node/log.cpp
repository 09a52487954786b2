/*
 * Writes one time-stamped line per message to standard output and provides helpers for preparing
 * log text. log_line builds the stamped, possibly cut line before taking its lock, then writes
 * under a mutex shared by every caller in the process. When standard output is a regular file that
 * the new line would push past kLogFileBytes, the file is emptied and a note goes first.
 * RepeatLimit throttles a recurring message by period and counts the dropped ones.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/base/utf8.h"

namespace quvo::node {

namespace {

// `text` cut to at most `bytes` without splitting a UTF-8 sequence.
std::string_view cut_bytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Backs up while text[end] is a continuation byte (10xxxxxx). Example: with bytes 2000 and a
  // three-byte character starting at 1999, end becomes 1999.
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string stamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " ";
  if (message.size() > kLogLineBytes) {
    line += cut_bytes(message, kLogLineBytes);
    line += " …";
  } else {
    line += message;
  }
  line += '\n';
  return line;
}

void put(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void log_line(std::string_view message) {
  static std::mutex m;
  const std::string line = stamped(message);
  std::lock_guard lock(m);
  struct stat st {};
  // Only a regular file is emptied; a pipe or terminal is left as it is.
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) + line.size() > kLogFileBytes) {
    // The host appends; emptying the file keeps the newest lines, which tell what goes on now.
    if (::ftruncate(STDOUT_FILENO, 0) == 0) {
      ::lseek(STDOUT_FILENO, 0, SEEK_SET);
      // st_size still holds the size from before emptying.
      put(stamped("the log reached " + std::to_string(st.st_size) + " bytes; its older lines were removed"));
    }
  }
  put(line);
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::string server_words(std::string_view text, size_t chars) {
  std::string clean = platform::utf8_lossy(text);
  // This runs after the lossy UTF-8 pass. Bytes below 0x20 never occur inside multi-byte
  // sequences, so blanking them keeps the text valid.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  const std::string_view kept = platform::first_chars(clean, chars);
  if (kept.size() == clean.size()) return clean;
  return std::string(kept) + "…";
}

std::optional<uint64_t> RepeatLimit::admit(double now_s) {
  // With a 60 s period: told at 0, silent at 10 and 20, then 61 returns 2.
  if (last_told_ && now_s - *last_told_ < period_s_) {
    ++untold_;
    return std::nullopt;
  }
  last_told_ = now_s;
  return std::exchange(untold_, 0);
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace quvo::node
