/*
 * Checks the core's small text codecs against fixed answers: Base64 in both alphabets, hex, system
 * error texts, version 4 UUIDs, the wording of JSON type errors, Unicode trimming and UTF-8
 * validation. The decoders hand back either bytes or an error text, so the tests look at both
 * outcomes. The UTF-8 check is also compared with a byte-at-a-time one over random texts, since
 * its block-wise path depends on where a character falls.
 */
#include <gtest/gtest.h>

#include <random>

#include "velmora/core/base64.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/json_errors.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/uuid.hpp"

using namespace velmora::core;

namespace {
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

// Plain lengths 0 to 6 meet each remainder of a division by 3 at least twice, so two, one and no
// padding signs are all covered.
TEST(Base64, Rfc4648Vectors) {
  struct Case { const char* plain; const char* std; const char* url; };
  const Case cases[] = {{"", "", ""},         {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.std);
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.url);
    EXPECT_EQ(base64_decode(c.std).value(), bytes(c.plain));
    EXPECT_EQ(base64url_decode(c.url).value(), bytes(c.plain));
  }
  // The bits of fb ff split into 62, 63 and 60; the first two are the values where the alphabets
  // differ, + and / against - and _.
  const std::vector<uint8_t> hi{0xfb, 0xff};
  EXPECT_EQ(base64_encode(hi), "+/8=");
  EXPECT_EQ(base64url_encode(hi), "-_8");
}

TEST(Base64, StrictDecodingRejects) {
  // The h in "Zh==" is 33, whose low four bits are not zero and belong to no byte. "Zm 9v" shows
  // that a space is refused and not skipped: without it the text would decode.
  for (const char* bad : {"Zg=", "Zh==", "Z", "Zm9v!", "Zm 9v"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // URL-safe: padding, standard alphabet, non-canonical trailing bits, impossible length.
  for (const char* bad : {"Zg==", "+/8", "Zh", "Zm9vY", "Zm9=" }) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Hex, RoundTripAndErrors) {
  const std::vector<uint8_t> b{0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(OsError, FormatsLikeTheSystem) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

TEST(Uuid, Version4Shape) {
  const std::string a = uuid_v4(), b = uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  // In the 8-4-4-4-12 layout index 14 opens the third group with the version digit, and index 19
  // opens the fourth, whose top bits 10 allow only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(JsonErrors, Wording) {
  using nlohmann::json;
  EXPECT_EQ(invalid_type(json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(invalid_type(json(1), "a boolean"), "invalid type: integer `1`, expected a boolean");
  // 3000000000 is an integer but above the i32 maximum of 2147483647, so the value is at fault and
  // not the type.
  EXPECT_EQ(invalid_value(json(3000000000LL), "i32"), "invalid value: integer `3000000000`, expected i32");
  EXPECT_EQ(invalid_type(json::array(), "a string"), "invalid type: sequence, expected a string");
  EXPECT_EQ(missing_field("chatDataRoot"), "missing field `chatDataRoot`");
}

#include "velmora/core/text.hpp"

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("  a b \n"), "a b");
  EXPECT_EQ(trim_unicode("\xe3\x80\x80x\xc2\xa0"), "x");  // U+3000 ... U+00A0
  EXPECT_EQ(trim_unicode("\xc3\xa9"), "\xc3\xa9");       // é is not white space
  EXPECT_EQ(trim_unicode(" \t "), "");
}

// The block-wise check against the byte-at-a-time one, over texts of every length around the
// block size made of ASCII runs, characters of every length and the faults UTF-8 can have.
TEST(Text, Utf8BlockCheckAgreesWithTheByteCheck) {
  // The order matters: the loop below draws clean texts from the first 14 pieces, so a new
  // well-formed piece goes before the faults and raises that 14. Many pieces sit at the edge of a
  // range, such as U+07FF and U+D7FF, and many faults just past one, such as the surrogate U+D800.
  const std::vector<std::string> pieces = {
      "a", "hello world ", "\n", std::string(20, 'x'), "\xc3\xa9", "\xdf\xbf", "\xe2\x82\xac", "\xe0\xa0\x80",
      "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbd", "\xf0\x90\x80\x80", "\xf0\x9f\x8e\x89", "\xf4\x8f\xbf\xbf",
      // faults
      "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xc3", "\xe2\x82", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xed\xbf\xbf",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xff", "\xfe",
      "\xf0\x9f\x8e", "\xc3\xa9\xa9"};
  std::mt19937 rng(42);
  size_t valid = 0, invalid = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    size_t target = rng() % 70;
    bool clean = rng() % 2 == 0;  // half the texts only from the well-formed pieces
    while (text.size() < target) text += pieces[rng() % (clean ? 14 : pieces.size())];
    // The answer comes from the scalar check and not from the clean flag, since faults can join
    // into a good character: c3 followed by 80 is U+00C0.
    bool expected = detail::is_valid_utf8_scalar(text);
    ASSERT_EQ(is_valid_utf8(text), expected) << ::testing::PrintToString(text);
    (expected ? valid : invalid)++;
  }
  // Without these floors the comparison could pass while covering only one kind of text.
  EXPECT_GT(valid, 50000u);
  EXPECT_GT(invalid, 50000u);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x94\x92"));
  for (const char* bad : {"\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xff"}) EXPECT_FALSE(is_valid_utf8(bad));
  // Long ASCII runs are checked in blocks: a sequence at any offset, whole or cut by the end,
  // is still judged one character at a time.
  for (size_t at = 0; at < 80; ++at) {
    for (const std::string seq : {"\xc3\xa9", "\xf0\x9f\x94\x92", "\xe2\x80\x94", "\xed\x9f\xbf", "\xf4\x8f\xbf\xbf"}) {
      std::string text = std::string(at, 'a') + seq + std::string(70, 'b');
      EXPECT_TRUE(is_valid_utf8(text)) << at;
      // Each sequence has at least two bytes, so this cut keeps its lead byte and ends the text
      // inside a character.
      EXPECT_FALSE(is_valid_utf8(text.substr(0, at + 1))) << at;
    }
    for (const std::string bad : {"\xff", "\x80", "\xc3(", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
                                       "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80"})
      EXPECT_FALSE(is_valid_utf8(std::string(at, 'a') + bad + std::string(70, 'b'))) << at;
  }
}

// Failure texts of both base64 forms, in the order the checks meet them.
TEST(Base64, DecodingFailureTexts) {
  struct Case {
    bool url;
    const char* text;
    const char* result;  // hex of the bytes, or the error
  };
  // Q is 16 and R is 17, so "QR" gives 010000 010001: the byte 41 and a rest of 0001, which is
  // refused, while "QQ" leaves 0000. "!R" has both a bad character and such a rest, and the
  // character is what gets reported.
  const Case cases[] = {
      {false, "QQ==", "41"},
      {false, "QUI=", "4142"},
      {false, "QUJD", "414243"},
      {false, "abc", "invalid base64 length"},
      {false, "ab!d", "invalid base64 character at offset 2"},
      {false, "QR==", "invalid base64 trailing bits"},
      {false, "QUJ=", "invalid base64 trailing bits"},
      {false, "Q===", "invalid base64 character at offset 1"},
      {false, "-_AA", "invalid base64 character at offset 0"},
      {true, "QQ", "41"},
      {true, "-_8", "fbff"},
      {true, "a", "invalid base64 length"},
      {true, "abcde", "invalid base64 length"},
      {true, "ab+d", "invalid base64 character at offset 2"},
      {true, "QQ==", "invalid base64 character at offset 2"},
      {true, "QR", "invalid base64 trailing bits"},
      {true, "!R", "invalid base64 character at offset 0"},
      {true, "QUJDQR", "invalid base64 trailing bits"},
      {true, "QUJDQ!", "invalid base64 character at offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.url ? velmora::core::base64url_decode(c.text) : velmora::core::base64_decode(c.text);
    // Bytes and errors fold into one string, so a text that wrongly decodes shows its hex in the
    // failure message.
    EXPECT_EQ(r ? velmora::core::hex_encode(*r) : r.error(), c.result);
  }
  // The short views end inside a longer string with no terminator after them, so the encoder must
  // go by their length.
  const std::string abc = "abcd";
  EXPECT_EQ(velmora::core::base64_encode(std::string_view(abc).substr(0, 1)), "YQ==");
  EXPECT_EQ(velmora::core::base64_encode(std::string_view(abc).substr(0, 2)), "YWI=");
  EXPECT_EQ(velmora::core::base64_encode(abc), "YWJjZA==");
}
