#pragma once
// The operating system's random source.
#include <array>
#include <cstdint>
#include <span>

namespace velmora::vrim_crypto {

// Fills `out` from getrandom(2); blocks until the kernel pool is ready. Aborts the process
// if the kernel refuses, since no key may ever be made from anything else.
void os_random(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> os_random() {
  std::array<uint8_t, N> a;
  os_random(a);
  return a;
}

}  // namespace velmora::vrim_crypto
