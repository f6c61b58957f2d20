/*
 * Makes a random version 4 UUID string from 16 OpenSSL random bytes, and throws if they cannot be
 * had.
 */
#include "velmora/core/uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "velmora/core/hex.hpp"

namespace velmora::core {

std::string uuid_v4() {
  std::array<uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("OS random source failed");
  // The version nibble becomes 4 and the variant bits 10, leaving 122 random bits.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace velmora::core
