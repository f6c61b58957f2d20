#pragma once
// A minimal reader of DER type-length-value elements (single-byte tags, definite lengths of
// at most four length bytes).
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velmora::quorvel_attest::der {

struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;   // the bytes after the element
  std::span<const uint8_t> whole;  // tag, length bytes and content
};

// Failures: "der truncated", "der length", "der out of range".
inline std::expected<Tlv, std::string> read(std::span<const uint8_t> b) {
  if (b.size() < 2) return std::unexpected(std::string("der truncated"));
  size_t header = 2;
  size_t len = b[1];
  if (len >= 0x80) {
    size_t n = len & 0x7f;
    if (n < 1 || n > 4 || b.size() < 2 + n) return std::unexpected(std::string("der length"));
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | b[2 + i];
    header = 2 + n;
  }
  if (header + len > b.size()) return std::unexpected(std::string("der out of range"));
  Tlv t;
  t.tag = b[0];
  t.content = b.subspan(header, len);
  t.rest = b.subspan(header + len);
  t.whole = b.first(header + len);
  return t;
}

}  // namespace velmora::quorvel_attest::der
