#include "velmora/core/base64.hpp"

#include <array>

namespace velmora::core {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0x80;

using Table = std::array<uint8_t, 256>;

constexpr Table table_for(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr Table kStdTable = table_for(kStd);
constexpr Table kUrlTable = table_for(kUrl);

// Whole groups of three bytes are written four characters at a time into a buffer sized up
// front: response chunks pass through here on every decrypted piece of a reply.
std::string encode(std::span<const uint8_t> bytes, const char* alphabet, bool pad) {
  const size_t n = bytes.size();
  const size_t tail = n % 3 == 0 ? 0 : pad ? 4 : n % 3 + 1;
  std::string out(4 * (n / 3) + tail, '=');
  char* o = out.data();
  const uint8_t* in = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (n - i == 1) {
    o[0] = alphabet[in[i] >> 2];
    o[1] = alphabet[(in[i] & 3) << 4];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(in[i]) << 8) | in[i + 1];
    o[0] = alphabet[v >> 10];
    o[1] = alphabet[(v >> 4) & 63];
    o[2] = alphabet[(v << 2) & 63];
  }
  return out;
}

// Unpadded text: refuses characters outside the alphabet, a length of 1 mod 4 and non-zero
// unused bits in the last character, so every value has exactly one accepted text.
std::expected<std::vector<uint8_t>, std::string> decode(std::string_view text, const Table& table) {
  const size_t n = text.size();
  const size_t rest = n % 4;
  if (rest == 1) return std::unexpected("invalid base64 length");
  std::vector<uint8_t> out(3 * (n / 4) + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  // Any character outside the alphabet sets the 0x80 bit; checked once at the end.
  uint8_t bad = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    bad |= a | b | c | d;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  bool stray_bits = false;
  if (rest == 2) {
    const uint8_t a = table[in[i]], b = table[in[i + 1]];
    bad |= a | b;
    // The low 4 bits of the last character carry no data and must be zero.
    stray_bits = (b & 0x0f) != 0;
    o[0] = static_cast<uint8_t>((a << 2) | ((b >> 4) & 3));
  } else if (rest == 3) {
    const uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]];
    bad |= a | b | c;
    // The low 2 bits of the last character carry no data and must be zero.
    stray_bits = (c & 0x03) != 0;
    const uint32_t v = (uint32_t(a) << 12) | (uint32_t(b) << 6) | c;
    o[0] = static_cast<uint8_t>(v >> 10);
    o[1] = static_cast<uint8_t>(v >> 2);
  }
  if (bad & kInvalid) {
    for (size_t k = 0; k < n; ++k)
      if (table[in[k]] & kInvalid) return std::unexpected("invalid base64 character at offset " + std::to_string(k));
  }
  if (stray_bits) return std::unexpected("invalid base64 trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64url_encode(std::span<const uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode(text.substr(0, text.size() - pad), kStdTable);
}

std::expected<std::vector<uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlTable);
}

}  // namespace velmora::core
