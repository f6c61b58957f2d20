/*
 * Derives key material with HKDF-SHA256 and an all-zero salt: one HMAC condenses ikm into prk,
 * then a chain of HMACs over info fills out.
 */
#include "velmora/vrim_crypto/hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <vector>

#include "velmora/vrim_crypto/secure.hpp"

namespace velmora::vrim_crypto::hkdf {

std::expected<void, ExpandError> sha256(std::span<uint8_t> out, std::span<const uint8_t> ikm,
                                        std::span<const uint8_t> info) {
  constexpr size_t kHash = 32;
  // The block counter is a single byte starting at 1, which limits the output to 255 blocks, or
  // 8,160 bytes. At that size i wraps to 0 just as the loop ends.
  if (out.size() > 255 * kHash) return std::unexpected(ExpandError{});
  const uint8_t zero_salt[kHash] = {};
  uint8_t prk[kHash];
  uint8_t t[kHash];
  std::vector<uint8_t> block;
  // Reserving the full size prevents a reallocation, which would free a buffer still holding
  // earlier output without wiping it.
  block.reserve(kHash + info.size() + 1);
  auto wipe = [&] {
    secure_wipe(prk, sizeof prk);
    secure_wipe(t, sizeof t);
    secure_wipe(block.data(), block.size());
  };
  // A failed HMAC leaves its output unwritten: never hand that out as key material.
  auto fail = [&] {
    wipe();
    secure_wipe(out.data(), out.size());
    return std::unexpected(ExpandError{});
  };
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), zero_salt, kHash, ikm.data(), ikm.size(), prk, &len) || len != kHash) return fail();

  // T(i) = HMAC(PRK, T(i-1) || info || i)
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t, t + kHash);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    if (!HMAC(EVP_sha256(), prk, kHash, block.data(), block.size(), t, &len) || len != kHash) return fail();
    // The last block may be cut: 42 bytes take 32, then 10.
    size_t n = std::min(kHash, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  wipe();
  return {};
}

}  // namespace velmora::vrim_crypto::hkdf
