// Chunk text into UTF-16 as the page's own decoder makes it (the expected units are what
// TextDecoder("utf-8") gives for the same bytes), whole and cut anywhere between pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf16_text.hpp"

using velmora::page::Utf16Text;

namespace {

// The bytes come from a plain literal, which ends at its first NUL, so a case holding a NUL byte
// would need its length given. The expected units are numbers, which keeps surrogate halves and
// U+FFFF visible.
struct Case {
  const char* name;
  std::string bytes;
  std::vector<char16_t> units;
};

// Replacements are counted per broken sequence, not per bad byte: E2 82 61 gives one U+FFFD and
// the letter, since E2 82 could still have become a character, while ED A0 80 gives three, since
// A0 can never follow ED. The three longest cases pass sixteen bytes, so that where SSE2 is used
// the block path meets a non-ASCII byte after a full block or inside one.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"ascii", "\x61\x62\x63", {0x0061, 0x0062, 0x0063}},
      {"two-byte", "\xc3\xa9", {0x00E9}},
      {"three-byte", "\xe2\x82\xac", {0x20AC}},
      {"four-byte (a surrogate pair)", "\xf0\x9f\x98\x80", {0xD83D, 0xDE00}},
      {"mixed", "\x61\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x21", {0x0061, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0x0021}},
      {"lone continuation", "\x80\x61", {0xFFFD, 0x0061}},
      {"invalid lead bytes", "\xc0\xc1\xf5\xff\x61", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0x0061}},
      {"overlong two-byte", "\xc0\xaf", {0xFFFD, 0xFFFD}},
      {"overlong three-byte", "\xe0\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"overlong four-byte", "\xf0\x80\x80\xaf", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"surrogate encoded", "\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"truncated three-byte then ASCII", "\xe2\x82\x61", {0xFFFD, 0x0061}},
      {"truncated four-byte then ASCII", "\xf0\x9f\x98\x61", {0xFFFD, 0x0061}},
      {"truncated at the end", "\x61\xf0\x9f\x98", {0x0061, 0xFFFD}},
      {"lead then lead", "\xe2\xc3\xa9", {0xFFFD, 0x00E9}},
      {"highest", "\xf4\x8f\xbf\xbf", {0xDBFF, 0xDFFF}},
      {"U+FFFF and U+D7FF", "\xef\xbf\xbf\xed\x9f\xbf", {0xFFFF, 0xD7FF}},
      {"sixteen ASCII then non-ASCII", "\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f\x70\x71\xc3\xa9\x72", {0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x00E9, 0x0072}},
      {"an invalid byte inside a run of ASCII", "\x61\x62\x63\x64\x65\xff\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f\x70\x71\x72\x73\x74\x75\x76\x77\x78\x79\x7a", {0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0xFFFD, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A}},
      {"a four-byte character cut by a run of ASCII", "\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f\x70\x71\x72\x73\x74\x75\xf0\x9f\x76\x77\x78\x79\x7a\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x41\x42\x43\x44\x45\x46", {0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0xFFFD, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046}},
  };
  return all;
}

// One decoder takes all the pieces and is finished once, after the last, so a character may span
// pieces. An empty piece adds nothing, which lets the callers cut at either end.
std::u16string decode(const std::vector<std::string>& pieces) {
  Utf16Text decoder;
  std::u16string out;
  for (const auto& p : pieces) decoder.feed(reinterpret_cast<const unsigned char*>(p.data()), p.size(), out);
  decoder.finish(out);
  return out;
}

}  // namespace

TEST(Utf16Text, AsThePagesDecoderWholeAndCutAfterEveryByte) {
  for (const auto& c : cases()) {
    const std::u16string want(c.units.begin(), c.units.end());
    // In one piece, complete two- and three-byte characters take the decoder's direct branches;
    // the cuts below send the same characters through its held state.
    EXPECT_TRUE(decode({c.bytes}) == want) << c.name;
    // A character cut at a piece's end waits for the next piece.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut)
      EXPECT_TRUE(decode({c.bytes.substr(0, cut), c.bytes.substr(cut)}) == want) << c.name << ", cut after " << cut;
    // With one byte per piece the decoder never sees a following byte, so every multi-byte
    // character is put together in the held state alone.
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_TRUE(decode(bytes) == want) << c.name << ", a byte at a time";
  }
}

// The same decoder serves both texts, so only the call to finish keeps them apart.
TEST(Utf16Text, ATextEndsWholeAndTheNextStartsAfresh) {
  // A character still incomplete at a text's end is replaced; its bytes do not join the next text.
  Utf16Text decoder;
  std::u16string first, second;
  // The letter comes out at once; E2 82 is two thirds of a three-byte character and stays held,
  // with no unit written for it yet.
  decoder.feed(reinterpret_cast<const unsigned char*>("a\xe2\x82"), 3, first);
  EXPECT_TRUE(first == u"a");
  decoder.finish(first);
  EXPECT_TRUE(first == u"a\uFFFD");
  // AC would have completed U+20AC had E2 82 still been held; after finish it is a lone
  // continuation byte. The literal is split because a hex escape takes every hex digit after it,
  // and b is one.
  decoder.feed(reinterpret_cast<const unsigned char*>("\xac" "b"), 2, second);
  // Nothing is held here, so this adds no unit.
  decoder.finish(second);
  EXPECT_TRUE(second == u"\uFFFD" "b");
}
