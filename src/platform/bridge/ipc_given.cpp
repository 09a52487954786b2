/*
 * Keeps the sockets of raw bodies from the bridge's web-process part, by ticket, until a call
 * claims them, and turns a claimed socket into a ByteReader. `add` stores a socket with its web
 * view, length and an expiry, `take` hands the socket to the matching call, and `end_of` drops a
 * page's bodies. `socket_reader` then reads the body in pieces of at most 1 MiB, one piece each
 * time the command asks for more.
 */
#include "platform/bridge/ipc_given.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/base/random.h"

namespace quvo::platform {

namespace {
// The pieces the command reads: the size of the pieces a page sends in requests.
constexpr std::size_t kGivenPiece = 1u << 20;
// As long as a reader waits for a piece: a page that stops writing must not hold a thread for ever.
constexpr int kSilenceMs = 30'000;
constexpr const char* kShortText = "The body is shorter than announced.";
}  // namespace

std::expected<std::string, std::string> GivenBodies::add(WebKitWebView* view, UniqueFd socket, std::uint64_t length) {
  const auto count =
      std::count_if(waiting_.begin(), waiting_.end(), [view](const auto& e) { return e.second.view == view; });
  // Only this view's entries count: a fifth body from one page is refused while four wait,
  // whatever other pages hold.
  if (static_cast<std::size_t>(count) >= kMaxWaitingGiven) return std::unexpected(std::string(kGivenWaitingText));
  std::string ticket = random_hex(16);
  LoopSource expiry = add_timeout(std::chrono::seconds(kGivenLifeSeconds), [this, ticket] {
    const std::string key = ticket;  // the entry owns this closure
    waiting_.erase(key);
    return false;
  });
  // The expiry moves into the entry, so erasing the entry by `take`, `end_of` or the timeout also
  // takes its timeout with it.
  waiting_.insert_or_assign(ticket, Waiting{view, length, std::move(socket), std::move(expiry)});
  return ticket;
}

std::expected<UniqueFd, std::string> GivenBodies::take(WebKitWebView* view, std::string_view ticket,
                                                       std::uint64_t length) {
  // On any mismatch the entry stays where it is, so a wrong ticket, view or length leaves the body
  // waiting until it expires or its page ends.
  const auto found = waiting_.find(ticket);
  if (found == waiting_.end() || found->second.view != view || found->second.length != length)
    return std::unexpected(std::string(kGivenNotWaitingText));
  // The socket is moved out before the erase, which would otherwise close it with the entry.
  UniqueFd socket = std::move(found->second.socket);
  waiting_.erase(found);
  return socket;
}

void GivenBodies::end_of(WebKitWebView* view) {
  std::erase_if(waiting_, [view](const auto& entry) { return entry.second.view == view; });
}

namespace {

enum class Read { Some, End, Silent, Failed };

// Waits up to kSilenceMs for bytes, then reads what is there into `at`.
Read read_some(int fd, char* at, std::size_t size, std::size_t& got) {
  // Polling first bounds a writer that goes silent to kSilenceMs. After EINTR the wait starts
  // again with its full length.
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, kSilenceMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::Failed;
    if (n == 0) return Read::Silent;
    break;
  }
  for (;;) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::Failed;
    // A read of zero means the web-process part closed its end, so fewer bytes arrived than were
    // announced.
    if (n == 0) return Read::End;
    got = static_cast<std::size_t>(n);
    return Read::Some;
  }
}

}  // namespace

std::shared_ptr<ByteReader> socket_reader(UniqueFd socket, std::uint64_t length) {
  struct Reading {
    UniqueFd socket;
    std::uint64_t left;
    std::string failure;
  };
  // The state is shared, so every copy of the closure reads the same socket and counts down the
  // same remainder.
  auto reading = std::make_shared<Reading>(Reading{std::move(socket), length, {}});
  return std::make_shared<ByteReader>(length, [reading]() -> std::expected<std::string, std::string> {
    // A failure is sticky: later calls repeat it without touching the socket.
    if (!reading->failure.empty()) return std::unexpected(reading->failure);
    std::string piece;
    // For a body of 2.5 MiB the pieces are 1, 1 and 0.5 MiB. Once nothing is left, `want` is 0 and
    // the piece is empty.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(reading->left, kGivenPiece));
    Read end = Read::Some;
    piece.resize_and_overwrite(want, [&](char* data, std::size_t size) {
      std::size_t at = 0;
      while (at < size && end == Read::Some) {
        std::size_t got = 0;
        end = read_some(reading->socket.get(), data + at, size - at, got);
        at += got;
      }
      // Returning `at` trims the piece to the bytes that actually arrived when the loop stops
      // early.
      return at;
    });
    if (end != Read::Some) {
      // A failed read reports the same short-body text as an early end.
      reading->failure = end == Read::Silent ? "The body stopped arriving." : kShortText;
      reading->socket = UniqueFd();
      return std::unexpected(reading->failure);
    }
    reading->left -= piece.size();
    if (reading->left == 0) reading->socket = UniqueFd();  // the page's part is done
    return piece;
  });
}

}  // namespace quvo::platform
