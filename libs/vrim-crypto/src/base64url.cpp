#include "velmora/vrim_crypto/base64url.hpp"

#include <array>

namespace velmora::vrim_crypto::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0x80;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

// Whole groups of three bytes are written four characters at a time into a buffer sized up front:
// response chunks pass through here on every decrypted piece of a reply.
std::string encode(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  std::string out(4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1), '\0');
  char* o = out.data();
  const uint8_t* in = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    o[0] = kAlphabet[in[i] >> 2];
    o[1] = kAlphabet[(in[i] & 3) << 4];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(in[i]) << 8) | in[i + 1];
    o[0] = kAlphabet[v >> 10];
    o[1] = kAlphabet[(v >> 4) & 63];
    o[2] = kAlphabet[(v << 2) & 63];
  }
  return out;
}

std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  const size_t n = text.size();
  const size_t rest = n % 4;
  if (rest == 1) return std::unexpected(DecodeError{});
  std::vector<uint8_t> out(3 * (n / 4) + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* o = out.data();
  // Any character outside the alphabet sets the 0x80 bit; checked once at the end.
  uint8_t bad = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4, o += 3) {
    const uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    bad |= a | b | c | d;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (rest == 2) {
    const uint8_t a = kTable[in[i]], b = kTable[in[i + 1]];
    bad |= a | b;
    // The low 4 bits of the last character carry no data and must be zero.
    bad |= static_cast<uint8_t>((b & 0x0f) != 0 ? kInvalid : 0);
    o[0] = static_cast<uint8_t>((a << 2) | ((b >> 4) & 3));
  } else if (rest == 3) {
    const uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]];
    bad |= a | b | c;
    // The low 2 bits of the last character carry no data and must be zero.
    bad |= static_cast<uint8_t>((c & 0x03) != 0 ? kInvalid : 0);
    const uint32_t v = (uint32_t(a) << 12) | (uint32_t(b) << 6) | c;
    o[0] = static_cast<uint8_t>(v >> 10);
    o[1] = static_cast<uint8_t>(v >> 2);
  }
  if (bad & kInvalid) return std::unexpected(DecodeError{});
  return out;
}

}  // namespace velmora::vrim_crypto::base64url
