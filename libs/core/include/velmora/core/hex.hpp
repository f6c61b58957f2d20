#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// The value of one hex digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Lower-case hex.
std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; fails on odd length or a non-hex character.
std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text);
// Decodes %XX escapes (either case); a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace velmora::core
