#pragma once
// URL-safe base64 without padding, decoded strictly: every value has exactly one accepted text.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vrim_crypto::base64url {

// The decoding failure carries no text; callers report their own message.
struct DecodeError {};

std::string encode(std::span<const uint8_t> bytes);
// Refuses characters outside the URL-safe alphabet ("=" included), a length of 1 mod 4 and
// non-zero unused bits in the last character.
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace velmora::vrim_crypto::base64url
