#pragma once
#include <array>
#include <cstdint>
#include <span>

namespace velmora::vrim_crypto::hash {

// SHA-256 (FIPS 180-4).
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

}  // namespace velmora::vrim_crypto::hash
