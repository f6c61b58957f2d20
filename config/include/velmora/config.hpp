#pragma once
#include <string_view>

namespace velmora::config {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kVersion = "0.28.1";
inline constexpr std::string_view kIdentifier = "app.velmora.desktop";

}  // namespace velmora::config
