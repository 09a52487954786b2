#pragma once
// A file's minisign hash computed on a thread of its own while the file arrives, so that hashing a
// large download overlaps with its transfer instead of following each piece. The receiving thread
// only hands over where each piece lies; the bytes must stay in place until `finish` returns.
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/update/minisign.h"

namespace quvo::platform::minisign {

class BackgroundHash {
 public:
  BackgroundHash();
  ~BackgroundHash();  // stops hashing and waits for the thread
  BackgroundHash(const BackgroundHash&) = delete;
  BackgroundHash& operator=(const BackgroundHash&) = delete;

  // Queues the piece's bytes, which are read later, on the hashing thread.
  void update(std::string_view piece);
  // Waits until every queued piece is hashed; the hash of all of them.
  std::array<unsigned char, 64> finish();

 private:
  void run();
  void stop();

  FileHash hash_;  // the hashing thread's alone until it ends
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string_view> queued_;
  bool closed_ = false;
  bool dropped_ = false;  // the queue was given up: nothing more is read
  std::thread thread_;
};

}  // namespace quvo::platform::minisign
