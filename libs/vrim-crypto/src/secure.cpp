/*
 * Helpers for secret data: wiping memory, growing a string with its old contents wiped, and
 * comparing or selecting bytes without branching on their values.
 */
#include "velmora/vrim_crypto/secure.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace velmora::vrim_crypto {

void secure_wipe(void* data, size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

void reserve_wiping(std::string& s, size_t need) {
  if (need <= s.capacity()) return;
  std::string larger;
  larger.reserve(std::max(need, 2 * s.capacity()));
  larger.append(s);
  // Wipe before the swap: afterwards s refers to the new contents.
  secure_wipe(s.data(), s.size());
  s.swap(larger);
}

// Returns 1 when equal, else 0; b must hold at least a.size() bytes.
uint8_t ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint32_t(a[i] ^ b[i]);
  diff = value_barrier(diff);
  // diff is in [0, 255]: diff - 1 has its top bit set only when diff == 0.
  return static_cast<uint8_t>(((diff - 1) >> 31) & 1);
}

void ct_select(std::span<uint8_t> out, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t bit) {
  // bit must be 0 or 1: 1 gives mask 0xff and picks a, 0 gives 0x00 and picks b.
  const uint8_t mask = value_barrier(static_cast<uint8_t>(-bit));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(b[i] ^ (mask & (a[i] ^ b[i])));
}

}  // namespace velmora::vrim_crypto
