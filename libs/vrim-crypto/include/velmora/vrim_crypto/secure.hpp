#pragma once
// Helpers for handling secret bytes: wiping, constant-time comparison and selection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmora::vrim_crypto {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void secure_wipe(void* data, size_t size);
template <class T, size_t N>
void secure_wipe(std::array<T, N>& a) {
  secure_wipe(a.data(), sizeof(T) * N);
}

// Makes room for `need` bytes in `s` without leaving its bytes behind in freed memory: when
// the buffer must grow, the content moves to a larger one and the old one is wiped. Writers of
// secret text call it before each append instead of letting the string reallocate on its own.
void reserve_wiping(std::string& s, size_t need);

// Keeps the optimiser from reasoning about `v` (and so from turning masks into branches).
template <class T>
inline T value_barrier(T v) {
  __asm__ volatile("" : "+r"(v));
  return v;
}

// 1 when the two equally long byte strings are equal, 0 otherwise; time depends only on the length.
uint8_t ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// out[i] = bit ? a[i] : b[i], without branching on `bit` (0 or 1).
void ct_select(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t bit);

}  // namespace velmora::vrim_crypto
