#pragma once
// The body of an HTTP answer while it arrives: where its bytes are kept, and whether it can still
// arrive in its time. Its memory follows the bytes that have arrived, never the length a server
// announces, and a piece that would take it past its cap is refused before it is kept, so a server
// can make the program hold at most the cap and a few megabytes more.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quvo::platform::http {

class BodyBuffer {
 public:
  explicit BodyBuffer(size_t max_bytes) : max_(max_bytes) {}
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // The length the server announced: the body is kept in one block of that size, so it is never
  // copied while it grows. False when the announced length is over the cap.
  bool announce(uint64_t length);
  // Keeps `piece`; false (and nothing kept) when it would take the body past the cap. `kept` sees
  // where its bytes now lie; they stay there until the body is taken or let go.
  bool append(std::string_view piece, const std::function<void(std::string_view)>& kept = {});

  size_t size() const { return size_; }
  // The whole body. A body that came without its length arrived in blocks, which are joined here
  // one at a time, each given back to the system once copied.
  std::string take();

 private:
  // A block of memory mapped for a body without a length: its own mapping, so that letting it go
  // gives its pages back at once, whatever the allocator keeps.
  struct Block {
    char* data = nullptr;
    size_t size = 0;  // mapped
    size_t used = 0;
  };
  // Maps the next block: blocks double up to kLargestBlock, so that the memory held beyond the
  // bytes stays small.
  void map_block();
  void unmap(Block& block);

  size_t max_;
  std::optional<uint64_t> announced_;
  std::string announced_body_;  // a body with a length, reserved once at its length
  std::vector<Block> blocks_;   // the rest
  size_t size_ = 0;
};

// Whether a body can still arrive in its time, judged by the rate over a recent window rather than
// since the start, so that a server that sends most of a body at once and then trickles the rest is
// seen as soon as it slows down. A body without an announced length is judged as if it were as long
// as its cap.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rule {
    Clock::duration timeout;      // the whole request
    Clock::duration judge_after;  // nothing is judged before this
    Clock::duration window;       // the rate is taken over about this long
    uint64_t cap = 0;             // the length a body without one is judged by
  };
  BodyPace(Rule rule, Clock::time_point start);

  // Notes that `received` bytes have arrived by `now`, of `total` when the server announced it.
  // False when the rest cannot arrive before the time-out at the rate of the last window.
  bool on_track(Clock::time_point now, uint64_t received, std::optional<uint64_t> total);

 private:
  Rule rule_;
  Clock::time_point start_;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;  // oldest first, a few per window
};

}  // namespace quvo::platform::http
