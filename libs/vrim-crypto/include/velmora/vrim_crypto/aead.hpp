#pragma once
// ChaCha20-Poly1305 (RFC 8439): 32-byte keys, 12-byte nonces, 16-byte tags appended to the text.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::vrim_crypto::aead {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The cipher's only failure (a wrong tag, or input too short to hold one).
struct Error {};
inline std::string_view to_string(Error) { return "aead::Error"; }

std::expected<std::vector<uint8_t>, Error> seal(std::span<const uint8_t, kKeySize> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
// `sealed` is the ciphertext followed by its tag.
std::expected<std::vector<uint8_t>, Error> open(std::span<const uint8_t, kKeySize> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> aad, std::span<const uint8_t> sealed);

}  // namespace velmora::vrim_crypto::aead
