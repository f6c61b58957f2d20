/*
 * Opens one sealed reply chunk under a given key. The text form decodes base64url and hands over
 * to the byte form, which builds nonce and additional data from the sequence number, so a chunk
 * opens only under the number it was sealed with.
 */
#include "velmora/vrim_e2e/stream.hpp"

#include <cstring>

#include "velmora/vrim_crypto/aead.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/secure.hpp"

namespace velmora::vrim_e2e::stream {

std::expected<std::vector<uint8_t>, error::Error> decrypt_chunk_bytes(std::span<const uint8_t, 32> key,
                                                                      std::span<const uint8_t, 12> base_nonce,
                                                                      uint32_t seq, std::span<const uint8_t> sealed) {
  // Sixteen bytes are enough: a tag alone is a valid chunk with empty plaintext, while 15 bytes
  // are refused.
  if (sealed.size() < vrim_crypto::aead::kTagSize) return std::unexpected(error::Error::e2e("chunk too short"));
  const uint8_t seq_be[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
  std::array<uint8_t, 12> nonce;
  std::memcpy(nonce.data(), seq_be, 4);
  // Bytes 0..3 of the base nonce are never read. For seq 0x01020304 the nonce is 01 02 03 04
  // followed by base bytes 4..11.
  std::memcpy(nonce.data() + 4, base_nonce.data() + 4, 8);
  std::array<uint8_t, 32> working;
  std::memcpy(working.data(), key.data(), 32);
  auto plain = vrim_crypto::aead::open(working, nonce, seq_be, sealed);
  // Wipes the local copy of the key whether or not the chunk opened; the caller's key stays with
  // the caller.
  vrim_crypto::secure_wipe(working);
  if (!plain) return std::unexpected(error::Error::aead());
  return std::move(*plain);
}

std::expected<std::vector<uint8_t>, error::Error> decrypt_chunk(std::span<const uint8_t, 32> key,
                                                                std::span<const uint8_t, 12> base_nonce, uint32_t seq,
                                                                std::string_view ciphertext) {
  auto sealed = vrim_crypto::base64url::decode(ciphertext);
  if (!sealed) return std::unexpected(error::Error::e2e("chunk ciphertext"));
  return decrypt_chunk_bytes(key, base_nonce, seq, *sealed);
}

}  // namespace velmora::vrim_e2e::stream
