#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// ASCII-only case folding: other bytes are compared and copied as they are.
bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

namespace detail {
// The byte-at-a-time form of is_valid_utf8 (also what it falls back to without SSSE3).
bool is_valid_utf8_scalar(std::string_view s);
}  // namespace detail

}  // namespace velmora::core
