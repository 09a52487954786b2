/*
 * Runs the login child and turns its two output pipes into one bounded stream of lines.
 * spawn_login_child creates the pipes and an event descriptor, starts the child, and detaches one
 * thread per pipe that runs read_helper_output and then calls sender_done. The pairing side pulls
 * lines with receive, which reports Closed once both readers are done. LoginProcess serializes
 * signals, end checks and reaping under its own mutex, and stop_readers makes both reader threads
 * leave their poll.
 */
#include "node/login_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/base/io_error.h"
#include "platform/base/utf8.h"

namespace quvo {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Looks at a child that is ending start 1 ms apart and slow down to this.
constexpr auto kEndPoll = 100ms;

}  // namespace

LineChannel::Next LineChannel::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Wakes for a flood, a queued line or no senders left; after a wake or a timeout, the checks
  // below choose the result in that order.
  cv_.wait_for(lock, timeout, [&] { return flooded_ || !lines_.empty() || senders_ == 0; });
  if (flooded_) return {Next::Kind::Flooded, {}};
  if (!lines_.empty()) {
    Next next{Next::Kind::Line, std::move(lines_.front())};
    lines_.pop_front();
    queued_bytes_ -= next.line.size();
    lock.unlock();
    // Freed bytes may let a sender blocked in send go on, so the senders are woken once the lock
    // is released.
    room_cv_.notify_all();
    return next;
  }
  // Closed only when nothing is queued and both readers have called sender_done; otherwise the
  // wait simply ran out.
  return {senders_ == 0 ? Next::Kind::Closed : Next::Kind::Timeout, {}};
}

void LineChannel::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    // Blocked senders wake and return without queueing, and later sends return at once, so the
    // readers keep draining the pipes and the child does not stall on a full pipe.
    receiver_gone_ = true;
    lines_.clear();
    queued_bytes_ = 0;
  }
  room_cv_.notify_all();
}

bool LineChannel::send(std::string line) {
  {
    std::unique_lock lock(mutex_);
    // Once the receiver is gone, lines are discarded without counting toward the limit.
    if (receiver_gone_) return !flooded_;
    if (flooded_) return false;
    // Each line counts, whether queued or not: with the default limit of 4096, the 4097th send
    // floods the channel and empties the queue.
    if (++sent_ > max_lines_) {
      flooded_ = true;
      lines_.clear();
      queued_bytes_ = 0;
    } else {
      // One line always fits into an empty queue, whatever its size.
      room_cv_.wait(lock, [&] {
        return receiver_gone_ || flooded_ || lines_.empty() || queued_bytes_ + line.size() <= max_queued_;
      });
      // The other reader may have flooded the channel, or the receiver may have closed, while this
      // one waited; the line is then dropped.
      if (receiver_gone_ || flooded_) return !flooded_;
      queued_bytes_ += line.size();
      lines_.push_back(std::move(line));
    }
  }
  cv_.notify_one();
  // Wakes the other sender too, so a flood set here releases it from its wait for room.
  room_cv_.notify_all();
  return !flooded_;
}

bool LineChannel::count_dropped() {
  {
    std::lock_guard lock(mutex_);
    if (flooded_) return false;
    // An overlong line counts like a delivered one, so overlong lines alone can flood the channel.
    if (++sent_ <= max_lines_) return true;
    flooded_ = true;
    lines_.clear();
    queued_bytes_ = 0;
  }
  cv_.notify_one();
  room_cv_.notify_all();
  return false;
}

void LineChannel::sender_done() {
  {
    std::lock_guard lock(mutex_);
    // spawn_login_child makes this call once per reader, from the thread or in its place when the
    // thread cannot start.
    --senders_;
  }
  cv_.notify_one();
}

LoginProcess::LoginProcess(platform::Child child, std::shared_ptr<platform::UniqueFd> stop_readers)
    : child_(std::move(child)), pid_(child_.pid()), stop_readers_(std::move(stop_readers)) {}

bool LoginProcess::has_ended() {
  std::lock_guard lock(mutex_);
  return child_.has_ended();
}

bool LoginProcess::wait_ended(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // A child whose output has just closed is usually a moment from its exit.
  Clock::duration step = 1ms;
  // The sleep doubles each round and is capped by kEndPoll and the time left: 1, 2, 4 … 64 ms,
  // then 100 ms steps.
  while (!has_ended()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, end - Clock::now()));
    step = std::min<Clock::duration>(step * 2, kEndPoll);
  }
  return true;
}

void LoginProcess::terminate_group(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    child_.signal(SIGTERM);
    child_.signal_group(SIGTERM);
  }
  // Returns early once the child ends, so the SIGKILL that follows still reaches anything left in
  // the group after a quick exit.
  wait_ended(grace);
  kill_group();
}

void LoginProcess::kill_group() {
  // Until the child is reaped its process id stays taken, so the group signal cannot reach a stranger.
  std::lock_guard lock(mutex_);
  child_.signal_group(SIGKILL);
  if (!child_.has_ended()) child_.signal(SIGKILL);
}

void LoginProcess::stop_readers() {
  // A count that nobody reads keeps the descriptor readable for both readers.
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_readers_->get(), &one, sizeof one);
}

std::expected<platform::ExitStatus, int> LoginProcess::reap() {
  std::lock_guard lock(mutex_);
  return child_.wait();
}

void read_helper_output(int fd, int stop_fd, LineChannel& lines) {
  std::string line;
  bool overlong = false;
  auto deliver = [&]() -> bool {
    // One trailing CR is dropped so CRLF output parses the same; a line that is not UTF-8 makes
    // deliver fail and ends the reader.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!platform::utf8_valid(line)) return false;
    // An overlong line is only counted; false from either call means flooded.
    if (overlong ? !lines.count_dropped() : !lines.send(std::move(line))) return false;
    line.clear();
    overlong = false;
    return true;
  };
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop descriptor is checked before reading, so stop_readers wins even while output keeps
    // coming.
    if (p[1].revents) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      // A last line without a newline is still delivered, or counted when it was overlong.
      if (!line.empty() || overlong) deliver();
      break;
    }
    bool valid = true;
    for (std::string_view rest(buf, static_cast<size_t>(n)); valid && !rest.empty();) {
      const auto nl = rest.find('\n');
      const auto piece = rest.substr(0, nl);
      if (!overlong) line.append(piece);
      // Example: a line that grows past 65536 bytes over several reads is cleared and flagged; the
      // bytes up to its newline are skipped, and that newline makes deliver count it as dropped.
      if (line.size() > kMaxLoginLineBytes) {
        overlong = true;
        line.clear();
      }
      // Without a newline, the piece waits in line for the next read.
      if (nl == std::string_view::npos) break;
      valid = deliver();
      rest.remove_prefix(nl + 1);
    }
    if (!valid) break;
  }
  ::close(fd);
}

std::expected<LoginSpawn, std::string> spawn_login_child(const platform::Command& base) {
  auto failed = [](int e) {
    return std::unexpected("Could not start the Quvo AI helper: " + platform::io_error_kind_text(e));
  };
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  // Shared by the LoginProcess and both reader threads, so it lives until the last of them is
  // done.
  auto stop = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  if (!stop->valid() || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_all();
    return failed(e);
  }
  platform::Command command = base;
  command.out = platform::Stdio::from(out[1]);
  command.err = platform::Stdio::from(err[1]);
  // Its own group lets signal_group reach the child and what it starts without touching the host.
  command.new_process_group = true;
  command.parent_death_signal = true;
  auto child = platform::Child::spawn(command);
  ::close(out[1]), ::close(err[1]);
  out[1] = err[1] = -1;
  if (!child) {
    const int e = child.error();
    close_all();
    return failed(e);
  }
  // Two senders, one for each reader thread below.
  LoginSpawn spawn{std::make_shared<LoginProcess>(std::move(*child), stop), std::make_shared<LineChannel>(2)};
  for (int fd : {out[0], err[0]}) {
    try {
      std::thread([fd, stop, lines = spawn.lines] {
        read_helper_output(fd, stop->get(), *lines);
        lines->sender_done();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      // The pipe is closed and its sender released, so receive can still report Closed.
      spawn.lines->sender_done();
    }
  }
  return spawn;
}

}  // namespace quvo
