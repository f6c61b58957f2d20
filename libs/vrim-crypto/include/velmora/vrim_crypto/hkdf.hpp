#pragma once
// HKDF-SHA-256 (RFC 5869).
#include <array>
#include <cstdint>
#include <expected>
#include <span>

namespace velmora::vrim_crypto::hkdf {

struct ExpandError {};  // the requested length exceeds 255 blocks, or HMAC failed (`out` is zeroed)

// Extract with an absent salt (32 zero bytes), then Expand to out.size() bytes with `info`.
std::expected<void, ExpandError> sha256(std::span<uint8_t> out, std::span<const uint8_t> ikm,
                                        std::span<const uint8_t> info);

}  // namespace velmora::vrim_crypto::hkdf
