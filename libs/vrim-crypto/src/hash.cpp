/*
 * Computes the SHA-256 digest of a byte span in one OpenSSL call.
 */
#include "velmora/vrim_crypto/hash.hpp"

#include <openssl/sha.h>

namespace velmora::vrim_crypto::hash {

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

}  // namespace velmora::vrim_crypto::hash
