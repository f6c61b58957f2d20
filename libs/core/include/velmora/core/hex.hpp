#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// Lower-case hex.
std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; fails on odd length or a non-hex character.
std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text);
// Decodes %XX escapes (either case); a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace velmora::core
