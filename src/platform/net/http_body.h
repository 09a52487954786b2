#pragma once
// The body of an HTTP answer while it arrives. Its memory follows the bytes that have arrived, never
// the length a server announces, and a piece that would take it past its cap is refused before it is
// kept, so a server can make the program hold at most the cap (and one doubling short of it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quvo::platform::http {

class BodyBuffer {
 public:
  explicit BodyBuffer(size_t max_bytes) : max_(max_bytes) {}

  // The length the server announced: growth stops there, and a larger one fails at once.
  // False when the announcement is over the cap.
  bool announce(uint64_t length);
  // Keeps `piece`; false (and nothing kept) when it would take the body past the cap.
  bool append(std::string_view piece);

  const std::string& bytes() const { return body_; }
  std::string take() { return std::move(body_); }

 private:
  size_t max_;
  std::optional<uint64_t> announced_;
  std::string body_;
};

}  // namespace quvo::platform::http
