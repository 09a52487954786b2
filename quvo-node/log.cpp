#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quvo::node {

void log_line(std::string_view message) {
  static std::mutex m;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::lock_guard lock(m);
  std::fprintf(stdout, "%s %.*s\n", stamp, static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace quvo::node
