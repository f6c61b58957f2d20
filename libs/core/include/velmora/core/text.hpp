#pragma once
#include <string_view>

namespace velmora::core {

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace velmora::core
