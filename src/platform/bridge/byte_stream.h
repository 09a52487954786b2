#pragma once
// The raw body of a call as it arrives: a page sends a large body in pieces, each its own request,
// and the command reads the pieces as they come, so that no side ever holds the whole body. The
// queue between the requests and the reader is short: a piece's request is answered only once the
// reader has room for it, which paces the page.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quvo::platform {

inline constexpr const char* kBodyNotReadText = "The call does not read its body.";

class ByteStream {
 public:
  // `length`: the whole body's length as the page announced it; the pieces must add up to it.
  explicit ByteStream(std::uint64_t length, std::size_t queued_pieces = 2);
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  std::uint64_t length() const { return length_; }

  // Reader side (a blocking-pool thread): the next piece; an empty piece once all bytes arrived; the
  // failure text when the body cannot arrive whole (the page went away, or sent more than it announced).
  std::expected<std::string, std::string> next();
  // The reader has what it needs: pieces still on their way are refused from now on.
  void stop_reading();

  // Writer side, on the main thread as each piece's request arrives: the piece's place in the body.
  // Pieces are read on several threads at once, so their places, not the order in which their reads
  // end, decide the order in which they are queued.
  std::uint64_t take_turn();
  // Writer side (any thread but the main one): waits until every piece before `turn` is queued and
  // the queue has room, then adds the piece. False (with the reason) when the reader stopped, the
  // stream failed, or the piece would take the body past its length. A reader that takes nothing
  // for kRoomWait fails the stream.
  std::expected<void, std::string> push(std::string piece, std::uint64_t turn);
  // A writer that pushes its pieces one after another on one thread: each piece takes the next turn.
  std::expected<void, std::string> push(std::string piece) { return push(std::move(piece), take_turn()); }
  // Writer side: waits, as push does, until the queue has room; a piece is read only then.
  std::expected<void, std::string> wait_for_room();
  // Ends the stream with a failure that the reader sees at its next read.
  void fail(std::string why);
  // True once every announced byte was pushed (or the stream failed or the reader stopped).
  bool finished() const;
  // How many writers wait for the pieces before theirs (for tests and diagnostics).
  std::size_t writers_waiting_for_turn() const;

 private:
  // Waits for room in the queue and, with a turn, for the pieces before it.
  std::expected<void, std::string> room(std::unique_lock<std::mutex>& lock, std::optional<std::uint64_t> turn);

  const std::uint64_t length_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t turns_taken_ = 0;
  std::uint64_t next_turn_ = 0;  // the place of the piece that is queued next
  std::size_t out_of_turn_ = 0;  // writers waiting for an earlier piece
  std::string failure_;
  bool reader_gone_ = false;
};

// The reading end of a body, held by the call: a stream fed by the pieces' requests, or another
// source that reads the bytes as they are asked for. When its last owner lets go, the pieces still
// on their way are refused, so nobody waits for a reader that is gone.
class ByteReader {
 public:
  // The next piece, an empty piece once all bytes arrived, or why the body cannot arrive whole.
  using Source = std::function<std::expected<std::string, std::string>()>;

  explicit ByteReader(std::shared_ptr<ByteStream> stream)
      : length_(stream->length()),
        source_([stream] { return stream->next(); }),
        stop_([stream] { stream->stop_reading(); }) {}
  // A body of `length` bytes read from `source`; `stop` runs when the reader lets go.
  ByteReader(std::uint64_t length, Source source, std::function<void()> stop = {})
      : length_(length), source_(std::move(source)), stop_(std::move(stop)) {}
  ~ByteReader() {
    if (stop_) stop_();
  }
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // A whole body that is already here.
  static std::shared_ptr<ByteReader> of(std::string bytes);

  std::uint64_t length() const { return length_; }
  std::expected<std::string, std::string> next() { return source_(); }

 private:
  std::uint64_t length_;
  Source source_;
  std::function<void()> stop_;
};

}  // namespace quvo::platform
