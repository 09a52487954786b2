#include "platform/net/http_body.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/base/huge_pages.h"

namespace quvo::platform::http {

namespace {

// The first block of a body without a length; below a few hundred kilobytes nothing else matters.
constexpr size_t kFirstBlock = 64 * 1024;
// Blocks of a body without a length grow to this size, which is all the memory a body can hold
// beyond its bytes while they arrive, and all the join needs beyond the body.
constexpr size_t kLargestBlock = 8u << 20;
constexpr size_t kHugePage = 2u << 20;

}  // namespace

BodyBuffer::~BodyBuffer() {
  for (Block& block : blocks_) unmap(block);
}

bool BodyBuffer::announce(uint64_t length) {
  if (length > max_) return false;
  announced_ = length;
  // Untouched memory costs nothing, and a large body faulted in page by page as its bytes arrive
  // costs more than the transfer itself; huge pages cut the faults five hundredfold.
  announced_body_.reserve(static_cast<size_t>(length));
  advise_huge_pages(announced_body_.data(), static_cast<size_t>(length));
  return true;
}

void BodyBuffer::map_block() {
  size_t size = blocks_.empty() ? kFirstBlock : std::min(kLargestBlock, 2 * blocks_.back().size);
  // A block of huge pages starts on a huge page, so that all of it can be one.
  const size_t slack = size >= kHugePage ? kHugePage : 0;
  void* mapped =
      ::mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<char*>(mapped);
  if (slack) {
    auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
    if (aligned > start) ::munmap(start, static_cast<size_t>(aligned - start));
    const size_t after = static_cast<size_t>(start + size + slack - (aligned + size));
    if (after) ::munmap(aligned + size, after);
    start = aligned;
    (void)::madvise(start, size, MADV_HUGEPAGE);
  }
  blocks_.push_back(Block{start, size, 0});
}

void BodyBuffer::unmap(Block& block) {
  if (block.data) ::munmap(block.data, block.size);
  block = Block{};
}

bool BodyBuffer::append(std::string_view piece, const std::function<void(std::string_view)>& kept) {
  if (piece.size() > max_ - size_) return false;
  if (announced_ && blocks_.empty()) {
    // Within the reserved length the string never moves.
    const size_t at = announced_body_.size();
    const size_t n = std::min(piece.size(), announced_body_.capacity() - at);
    announced_body_.append(piece.data(), n);
    if (kept && n) kept(std::string_view(announced_body_.data() + at, n));
    piece.remove_prefix(n);
    size_ += n;
  }
  while (!piece.empty()) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().size) map_block();
    Block& block = blocks_.back();
    const size_t n = std::min(piece.size(), block.size - block.used);
    std::memcpy(block.data + block.used, piece.data(), n);
    if (kept) kept(std::string_view(block.data + block.used, n));
    block.used += n;
    piece.remove_prefix(n);
    size_ += n;
  }
  return true;
}

std::string BodyBuffer::take() {
  std::string whole = std::move(announced_body_);
  if (!blocks_.empty()) {
    std::string joined;
    joined.reserve(size_);
    advise_huge_pages(joined.data(), size_);
    joined.append(whole);
    std::string().swap(whole);
    for (Block& block : blocks_) {
      joined.append(block.data, block.used);
      unmap(block);
    }
    blocks_.clear();
    whole = std::move(joined);
  }
  size_ = 0;
  return whole;
}

BodyPace::BodyPace(Rule rule, Clock::time_point start) : rule_(rule), start_(start) { samples_.emplace_back(start, 0); }

bool BodyPace::on_track(Clock::time_point now, uint64_t received, std::optional<uint64_t> total) {
  // A sample every eighth of a window is enough to know the rate over the last one; the oldest kept
  // is the newest one that is at least a window old.
  if (now - samples_.back().first >= rule_.window / 8) samples_.emplace_back(now, received);
  while (samples_.size() > 1 && now - samples_[1].first >= rule_.window) samples_.pop_front();
  const auto elapsed = now - start_;
  if (elapsed < rule_.judge_after || elapsed >= rule_.timeout) return true;
  const auto& [since, received_then] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds <= 0 || received < received_then) return true;
  const double rate = static_cast<double>(received - received_then) / seconds;
  const double left = std::chrono::duration<double>(rule_.timeout - elapsed).count();
  const double wanted = static_cast<double>(total ? *total : rule_.cap);
  return static_cast<double>(received) + rate * left >= wanted;
}

}  // namespace quvo::platform::http
