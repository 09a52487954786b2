#pragma once
// Descriptor work bounded by a deadline: waiting until a descriptor is ready, and sending a whole
// message on a socket. Self-contained (libc only), so a program outside the framework may compile it
// in as well.
#include <chrono>
#include <string_view>

namespace quvo::platform {

using DeadlineClock = std::chrono::steady_clock;

// Milliseconds from now until `deadline`, rounded up, as poll() takes them; 0 once it has passed.
int remaining_ms(DeadlineClock::time_point deadline);

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT); 0 when it is, else the error
// number: EAGAIN once the deadline has passed.
int wait_ready(int fd, short events, DeadlineClock::time_point deadline);

// Sends all of `bytes` on the socket `fd`, waiting for room until `deadline`; 0 when all went, else
// the error number (EAGAIN once the deadline has passed). A peer that closed its end gives EPIPE,
// never a SIGPIPE.
int send_all(int fd, std::string_view bytes, DeadlineClock::time_point deadline);

}  // namespace quvo::platform
