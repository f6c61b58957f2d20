#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// `s` as UTF-8 text, each maximal invalid sequence replaced by U+FFFD (as file names are shown
// and stored when they are not valid UTF-8).
std::string to_utf8_lossy(std::string_view s);

}  // namespace velmora::core
