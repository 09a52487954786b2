/*
 * Bounds socket waits and sends by a steady-clock deadline. send_all tries a non-blocking send,
 * and when the socket has no room it calls wait_ready, which polls for the milliseconds
 * remaining_ms computes and retries after a signal interruption.
 */
#include "platform/base/deadline_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace quvo::platform {

int remaining_ms(DeadlineClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DeadlineClock::now()).count();
  // Capped at 2^30 ms so the count fits poll's int timeout; e.g. 1.2 ms left rounds up to 2.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int wait_ready(int fd, short events, DeadlineClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return 0;
    if (r == 0) return EAGAIN;
    if (errno != EINTR) return errno;
  }
}

int send_all(int fd, std::string_view bytes, DeadlineClock::time_point deadline) {
  while (!bytes.empty()) {
    // Never waits inside send: the wait is poll's, against the deadline.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero return or EAGAIN falls through to wait for room; any other error ends the send.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    if (const int err = wait_ready(fd, POLLOUT, deadline)) return err;
  }
  return 0;
}

}  // namespace quvo::platform
