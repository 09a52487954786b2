#pragma once
// Header-only, so that the bridge's web-process part can use it too.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quvo::platform {

// Asks for huge pages under a large buffer that is not touched yet: faulting in 64 MB page by page
// costs several times the copy itself.
inline void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace quvo::platform
