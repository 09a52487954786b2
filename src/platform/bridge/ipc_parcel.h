#pragma once
// Large byte answers of the bridge. A custom-scheme answer reaches the page in 8 KiB pieces, so an
// answer of many megabytes would take seconds; instead the host keeps it as a sealed shared-memory
// file (a parcel) and answers the call with a ticket. The bridge's part in the web process
// (web_process/bridge_extension.cpp) hands the token and the ticket back and receives the file, which
// it copies into one ArrayBuffer of the page. A picked file goes as itself: the descriptor the host
// opened and checked, read-only, so its bytes are copied once, by the web process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quvo::platform {

// Byte answers from this size on go as parcels when the calling page can take them.
inline constexpr std::size_t kParcelMin = 64u << 10;
inline constexpr std::string_view kParcelHeader = "x-quvo-parcel";       // the page can take parcels
inline constexpr const char* kParcelType = "application/x-quvo-parcel";  // the answer is a ticket
// What one web view's page may leave untaken: the page's bridge takes a parcel at once, so more
// than this, or one left for seconds, is a page that does not; the memory is outside the host's own.
inline constexpr std::size_t kMaxWaitingParcels = 16;
inline constexpr std::uint64_t kMaxWaitingParcelBytes = 256u << 20;
inline constexpr std::chrono::milliseconds kParcelLife = std::chrono::seconds(10);
// How long a parcel made from now on waits; tests that fill the bounds on a slow machine lengthen it,
// and the test of the expiry shortens it, so neither depends on how fast the calls come.
std::chrono::milliseconds parcel_life();
void set_parcel_life(std::chrono::milliseconds life);
inline constexpr const char* kParcelsWaitingText = "Too many large answers wait to be taken by this page.";
// A shared-memory parcel is sealed and cannot shrink; a file handed over as itself can, when another
// program shortens it after it was checked and before its bytes are read.
inline constexpr const char* kParcelShrankText = "The file became shorter while it was being read.";
// What all pages together may leave untaken, so that more windows do not mean more of it.
inline constexpr std::size_t kMaxWaitingParcelsInHost = 32;
inline constexpr std::uint64_t kMaxWaitingParcelBytesInHost = 256u << 20;
inline constexpr const char* kParcelsWaitingInHostText = "Too many large answers wait to be taken by the pages.";

// A file holding an answer's first `size` bytes: a sealed shared-memory file, or a regular file opened
// read-only whose bytes the web process reads itself. Move-only; closes its descriptor.
class Parcel {
 public:
  Parcel() = default;
  Parcel(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  Parcel(Parcel&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  Parcel& operator=(Parcel&& other) noexcept;
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  ~Parcel();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Writes `bytes` into a new sealed shared-memory file; blocking (it copies the bytes).
std::expected<Parcel, std::string> make_parcel(std::string_view bytes);

// The bytes a parcel holds, read back: for an answer that goes to the page without a parcel.
std::expected<std::string, std::string> parcel_bytes(const Parcel& parcel);

// The folder holding the bridge's web-process part: lib/<folder> beside the program (a build
// folder) or above it (an installed program); "" when neither exists.
std::string bridge_extension_dir();

}  // namespace quvo::platform
