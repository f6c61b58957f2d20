#include <gtest/gtest.h>

#include <random>

#include "velmora/vrim_crypto/base64url.hpp"

using namespace velmora::vrim_crypto;

namespace {
std::vector<uint8_t> B(std::initializer_list<int> v) { return {v.begin(), v.end()}; }
}  // namespace

TEST(Base64url, DecodeTable) {
  struct Case { const char* text; bool ok; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {"", true, {}},
      {"AA", true, B({0})},
      {"AB", false, {}},      // unused low bits set
      {"AAA=", false, {}},    // padding
      {"A", false, {}},       // dangling character
      {"AAAAA", false, {}},
      {"-_8", true, B({0xfb, 0xff})},
      {"+_8", false, {}},     // standard alphabet
      {"-/8", false, {}},
      {"AA AA", false, {}},
      {"AAAA\n", false, {}},
      {"AAB", false, {}},     // three characters: low 2 bits must be zero
      {"AAE", true, B({0, 1})},
      {"AAQ", true, B({0, 4})},
      {"Zm9v", true, B({'f', 'o', 'o'})},
      {"Zm9vZm=v", false, {}},          // a stray character inside a later whole group
      {"Zm9vZm9v\xc3\xa9", false, {}},   // bytes above 0x7f
      {"Zm9vZm9vAA\x80", false, {}},
  };
  for (const auto& c : cases) {
    auto r = base64url::decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
}

TEST(Base64url, EncodedLengthsAndRoundTrips) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    const std::string text = base64url::encode(v);
    EXPECT_EQ(text.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1)) << n;
    EXPECT_EQ(base64url::decode(text).value(), v);
  }
  for (auto [bytes, chars] : {std::pair{12, 16}, {32, 43}, {64, 86}, {1088, 1451}, {1120, 1494}, {1184, 1579}, {1216, 1622}})
    EXPECT_EQ(base64url::encode(std::vector<uint8_t>(size_t(bytes), 0xa5)).size(), size_t(chars));
}

TEST(Base64url, EveryAcceptedTextIsTheEncodingOfItsBytes) {
  // Every two- and three-character text: decode then encode gives the text back or decoding fails.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  size_t accepted = 0;
  for (char a : alphabet)
    for (char b : alphabet) {
      for (const std::string& t : {std::string{a, b}, std::string{a, b, 'A'}, std::string{a, b, 'B'}}) {
        auto r = base64url::decode(t);
        if (!r) continue;
        ++accepted;
        EXPECT_EQ(base64url::encode(*r), t);
      }
    }
  EXPECT_EQ(accepted, 64u * 4 + 64u * 64);  // "xy" for 4 of 16 second characters; "xyA" always
}
