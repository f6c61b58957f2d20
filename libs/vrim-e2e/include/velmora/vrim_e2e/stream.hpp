#pragma once
// Decryption of one response chunk under a content key.
//   nonce = big-endian seq (4 bytes) || bytes 4..11 of the base nonce
//   additional data = big-endian seq (4 bytes)
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/vrim_e2e/error.hpp"

namespace velmora::vrim_e2e::stream {

// `ciphertext` is base64url text of the ciphertext with its 16-byte tag.
std::expected<std::vector<uint8_t>, error::Error> decrypt_chunk(std::span<const uint8_t, 32> key,
                                                                std::span<const uint8_t, 12> base_nonce, uint32_t seq,
                                                                std::string_view ciphertext);
// The same on decoded bytes.
std::expected<std::vector<uint8_t>, error::Error> decrypt_chunk_bytes(std::span<const uint8_t, 32> key,
                                                                      std::span<const uint8_t, 12> base_nonce,
                                                                      uint32_t seq, std::span<const uint8_t> sealed);

}  // namespace velmora::vrim_e2e::stream
