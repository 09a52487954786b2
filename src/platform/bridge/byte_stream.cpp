/*
 * Body pieces pass from writer threads to a single reader through a short queue, guarded by one
 * mutex and one condition variable. A writer takes its turn on the main thread, then push waits in
 * room until the earlier turns are queued and the queue has space. The reader's next takes pieces
 * off the queue and wakes those writers. A failure text, a departed reader or all announced bytes
 * pushed ends every wait. A 30-second timeout on either side turns a stalled peer into a failure.
 */
#include "platform/bridge/byte_stream.h"

#include <chrono>

namespace quvo::platform {

ByteStream::ByteStream(std::uint64_t length, std::size_t queued_pieces)
    : length_(length), capacity_(queued_pieces == 0 ? 1 : queued_pieces) {}

std::expected<std::string, std::string> ByteStream::next() {
  std::unique_lock lock(mutex_);
  // A page that stops sending pieces must not hold the reader's thread for ever.
  if (!changed_.wait_for(lock, std::chrono::seconds(30),
                         [&] { return !queue_.empty() || !failure_.empty() || pushed_ == length_; })) {
    failure_ = "The body stopped arriving.";
    changed_.notify_all();
  }
  // Pieces still queued are handed out before any failure text is reported.
  if (!queue_.empty()) {
    std::string piece = std::move(queue_.front());
    queue_.pop_front();
    // Frees a slot, so a writer waiting in room can go on.
    changed_.notify_all();
    return piece;
  }
  if (!failure_.empty()) return std::unexpected(failure_);
  // Reached only once every announced byte was pushed and the queue is drained.
  return std::string();
}

void ByteStream::stop_reading() {
  std::lock_guard lock(mutex_);
  reader_gone_ = true;
  queue_.clear();
  changed_.notify_all();
}

namespace {
// As long as the reader waits for a piece: a reader that neither reads nor lets go is stuck.
constexpr std::chrono::seconds kRoomWait{30};
}  // namespace

std::uint64_t ByteStream::take_turn() {
  std::lock_guard lock(mutex_);
  // Turns count up from 0, the same start as next_turn_, so the first turn taken is the first
  // queued.
  return turns_taken_++;
}

std::expected<void, std::string> ByteStream::room(std::unique_lock<std::mutex>& lock,
                                                  std::optional<std::uint64_t> turn) {
  const auto ready = [&] {
    return (queue_.size() < capacity_ && (!turn || *turn == next_turn_)) || reader_gone_ || !failure_.empty();
  };
  // Counted only for the length of the wait, for writers_waiting_for_turn.
  const bool out_of_turn = turn && *turn != next_turn_;
  if (out_of_turn) ++out_of_turn_;
  const bool in_time = changed_.wait_for(lock, kRoomWait, ready);
  if (out_of_turn) --out_of_turn_;
  // A timed-out writer fails the whole stream and drops the queue, so the reader gets the failure
  // instead of a partial body.
  if (!in_time) {
    failure_ = kBodyNotReadText;
    queue_.clear();
    changed_.notify_all();
  }
  if (reader_gone_) return std::unexpected(std::string("the call no longer reads its body"));
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

std::expected<void, std::string> ByteStream::wait_for_room() {
  std::unique_lock lock(mutex_);
  return room(lock, std::nullopt);
}

std::expected<void, std::string> ByteStream::push(std::string piece, std::uint64_t turn) {
  std::unique_lock lock(mutex_);
  if (auto ready = room(lock, turn); !ready) return ready;
  // Example: length 10 with 8 pushed refuses a 3-byte piece; since pushed_ never passes length_,
  // the subtraction cannot wrap.
  if (piece.size() > length_ - pushed_) {
    failure_ = "The body is longer than announced.";
    queue_.clear();
    changed_.notify_all();
    return std::unexpected(failure_);
  }
  pushed_ += piece.size();
  // The turn advances even for an empty piece, so an empty piece never holds back later turns.
  ++next_turn_;
  if (!piece.empty()) queue_.push_back(std::move(piece));
  changed_.notify_all();
  return {};
}

void ByteStream::fail(std::string why) {
  std::lock_guard lock(mutex_);
  // Once all bytes are pushed, a late failure is ignored and the complete body stands; only the
  // first failure is kept.
  if (failure_.empty() && pushed_ < length_) failure_ = std::move(why);
  changed_.notify_all();
}

std::shared_ptr<ByteReader> ByteReader::of(std::string bytes) {
  auto stream = std::make_shared<ByteStream>(bytes.size());
  (void)stream->push(std::move(bytes));  // a stream made for exactly these bytes always takes them
  return std::make_shared<ByteReader>(std::move(stream));
}

bool ByteStream::finished() const {
  std::lock_guard lock(mutex_);
  return pushed_ == length_ || !failure_.empty() || reader_gone_;
}

std::size_t ByteStream::writers_waiting_for_turn() const {
  std::lock_guard lock(mutex_);
  return out_of_turn_;
}

}  // namespace quvo::platform
