// A raw body's pieces are read on several threads at once: they reach the reader in the order their
// requests arrived, however the reads finish, and a failed stream lets a waiting piece go.
#include "platform/bridge/byte_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quvo::platform {
namespace {

TEST(ByteStream, PiecesQueueInTheOrderOfTheirTurnsWhicheverIsReadFirst) {
  ByteStream stream(6);
  const auto first = stream.take_turn();
  const auto second = stream.take_turn();
  // The second piece's read ends first, every time: the first is pushed only once the second has
  // either gone through or waits for it.
  std::atomic<bool> went_through{false};
  std::expected<void, std::string> late;
  std::thread early_reader([&] {
    late = stream.push("def", second);
    went_through = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stream.writers_waiting_for_turn() == 0 && !went_through && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const std::size_t waiting = stream.writers_waiting_for_turn();
  const auto pushed = stream.push("abc", first);
  const auto one = stream.next(), two = stream.next();
  early_reader.join();
  EXPECT_EQ(waiting, 1u) << "the second piece did not wait for the first";
  ASSERT_TRUE(pushed);
  EXPECT_EQ(one, "abc");
  EXPECT_EQ(two, "def");
  EXPECT_TRUE(late);
  EXPECT_EQ(stream.writers_waiting_for_turn(), 0u);
  EXPECT_EQ(stream.next(), "") << "every byte arrived";
}

TEST(ByteStream, AFailedStreamReleasesAPieceWaitingForItsTurn) {
  ByteStream stream(6);
  (void)stream.take_turn();  // this piece's read fails and is never pushed
  const auto second = stream.take_turn();
  std::expected<void, std::string> waited;
  std::thread waiting([&] { waited = stream.push("def", second); });
  stream.fail("the call's body could not be read");
  waiting.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "the call's body could not be read");
  EXPECT_EQ(stream.next().error(), "the call's body could not be read");
}

}  // namespace
}  // namespace quvo::platform
