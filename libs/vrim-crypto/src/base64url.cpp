/*
 * Wraps the core base64url routines for this library: encode forwards directly, and decode
 * replaces the core error with a DecodeError.
 */
#include "velmora/vrim_crypto/base64url.hpp"

#include "velmora/core/base64.hpp"

namespace velmora::vrim_crypto::base64url {

std::string encode(std::span<const uint8_t> bytes) { return core::base64url_encode(bytes); }

std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  auto r = core::base64url_decode(text);
  if (!r) return std::unexpected(DecodeError{});
  return std::move(*r);
}

}  // namespace velmora::vrim_crypto::base64url
