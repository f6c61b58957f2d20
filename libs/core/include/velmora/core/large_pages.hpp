#pragma once
// Memory that is written once in megabytes (a long chat read or sent whole): asked for in large
// pages, so that filling it takes a few page faults rather than thousands. Header only (the
// web-process extension uses it too); a hint the kernel may ignore.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace velmora::core {

inline void advise_large_pages(void* data, size_t n) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const auto to = (reinterpret_cast<uintptr_t>(data) + n) & ~(kLarge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace velmora::core
