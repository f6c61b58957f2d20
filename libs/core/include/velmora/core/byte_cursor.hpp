#pragma once
// Little-endian reads of binary records (attestation reports, quotes): fixed-offset reads for
// records whose length was checked once, and a cursor that takes fields in order and reports
// running past the end instead of reading it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmora::core {

// Reads `N` bytes little-endian at `off`; the caller has checked that they are there.
template <typename T>
T read_le(std::span<const uint8_t> b, size_t off) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[off + i]) << (8 * i));
  return v;
}

inline uint16_t le16(std::span<const uint8_t> b, size_t off) { return read_le<uint16_t>(b, off); }
inline uint32_t le32(std::span<const uint8_t> b, size_t off) { return read_le<uint32_t>(b, off); }
inline uint64_t le64(std::span<const uint8_t> b, size_t off) { return read_le<uint64_t>(b, off); }

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // The next `n` bytes, or nothing (and the cursor stays) when fewer remain.
  std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > remaining()) return std::nullopt;
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<uint16_t> u16() { return number<uint16_t>(); }
  std::optional<uint32_t> u32() { return number<uint32_t>(); }

  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  template <typename T>
  std::optional<T> number() {
    auto s = take(sizeof(T));
    if (!s) return std::nullopt;
    return read_le<T>(*s, 0);
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace velmora::core
