#pragma once
// Standard (RFC 4648 section 4, padded) and URL-safe (section 5, unpadded) base64.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Strict standard base64: padding required, no white space, canonical trailing bits.
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding.
std::string base64url_encode(std::span<const uint8_t> bytes);
// Strict: rejects padding, characters outside the URL-safe alphabet, a length of 1 mod 4
// and non-zero trailing bits.
std::expected<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace velmora::core
