#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);
// Whether a character has the White_Space property (what the trims above remove).
bool is_unicode_space(uint32_t cp);

// ASCII-only case folding: other bytes are compared and copied as they are.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// The length a UTF-8 lead byte announces (1 for ASCII and for a byte that cannot lead).
inline size_t utf8_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

// The character of the well-formed UTF-8 sequence at s[i] in `*cp` and the sequence's length;
// 0 when it is malformed (cut, overlong, a surrogate or past U+10FFFF).
size_t utf8_decode(std::string_view s, size_t i, uint32_t* cp);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

namespace detail {
// The byte-at-a-time form of is_valid_utf8 (also what it falls back to without SSSE3).
bool is_valid_utf8_scalar(std::string_view s);
}  // namespace detail

}  // namespace velmora::core
