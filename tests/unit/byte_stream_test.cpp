// A raw body's pieces are read on several threads at once: they reach the reader in the order their
// requests arrived, however the reads finish, and a failed stream lets a waiting piece go.
#include "platform/bridge/byte_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quvo::platform {
namespace {

TEST(ByteStream, PiecesQueueInTheOrderOfTheirTurnsWhicheverIsReadFirst) {
  ByteStream stream(6);
  const auto first = stream.take_turn();
  const auto second = stream.take_turn();
  std::atomic<bool> started{false};
  std::expected<void, std::string> late;
  std::thread early_reader([&] {
    started = true;
    late = stream.push("def", second);  // its read ended first; it waits for the piece before it
  });
  while (!started) std::this_thread::yield();
  ASSERT_TRUE(stream.push("abc", first));
  EXPECT_EQ(stream.next(), "abc");
  EXPECT_EQ(stream.next(), "def");
  early_reader.join();
  EXPECT_TRUE(late);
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
