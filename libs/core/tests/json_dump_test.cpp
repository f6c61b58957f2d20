#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "velmora/core/json_dump.hpp"

using nlohmann::json;
using velmora::core::dump_compact;

// The fast writer must give exactly the text of nlohmann's dump().
TEST(JsonDump, SameTextAsTheLibrarysDump) {
  const json values[] = {
      json::object(),
      json::array(),
      json(nullptr),
      json{{"type", "chunk"}, {"data", "h\xC3\xA9llo \"w\\o\"\n\t\r\b\f\x01\x1f\x7f end \xF0\x9F\x98\x80"}},
      json{{"index", 3}, {"message", {{"type", "started"}, {"data", {{"status", 200}, {"contentType", nullptr}}}}}},
      json{{"a", json::array({1, -2, 3.5, true, false, "x", json::object()})}, {"k\"ey", "v"}},
      json(std::string(100, 'a') + "\"" + std::string(13, 'b') + "\\"),
  };
  for (const auto& v : values) EXPECT_EQ(dump_compact(v), v.dump());

  std::mt19937 rng(7);
  const char* pieces[] = {"a", "Zz", "\"", "\\", "\n", "\x02", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "/", "\x7f", "        "};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    int n = int(rng() % 40);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(dump_compact(json(s)), json(s).dump()) << s;
  }
}

TEST(JsonDump, InvalidUtf8FailsLikeTheLibrary) {
  for (const char* bad : {"ab\xFF", "\xC3", "\xED\xA0\x80", "x\xC0\xAF", "0123456789abcdefghij\xFF", "0123456789abcdef\xE2\x82"})
    EXPECT_THROW(dump_compact(json{{"data", std::string(bad)}}), json::type_error) << bad;
}

// Text for the page's script evaluation: line separators escaped, invalid UTF-8 replaced
// instead of failing, everything else as dump() writes it.
TEST(JsonDump, ScriptTextEscapesLineSeparatorsAndReplacesInvalidUtf8) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {json{{"data", "plain \"text\"\n"}}, "{\"data\":\"plain \\\"text\\\"\\n\"}"},
      {json("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"), "\"a\\u2028b\\u2029c\""},
      {json("\xE2\x82\xAC\xE2\x80\xA8\xE2\x80\xA8\xE2"), "\"\xE2\x82\xAC\\u2028\\u2028\xEF\xBF\xBD\""},
      {json{{"index", 2}, {"message", "ab\xFF" "cd"}}, "{\"index\":2,\"message\":\"ab\xEF\xBF\xBD" "cd\"}"},
      {json::array({"\xE2\x80", 1}), "[\"\xEF\xBF\xBD\",1]"},
      {json("0123456789abcdef \xE2\x80\xA9\xC3\xA9\xE2\x80\xA8 \"0123456789abcdef"),
       "\"0123456789abcdef \\u2029\xC3\xA9\\u2028 \\\"0123456789abcdef\""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::core::dump_for_script(c.value), c.text) << c.text;
}

// Appending keeps what the text held before, also when a string deep inside is not valid
// UTF-8 (the writer then starts that value over instead of leaving half of it behind).
TEST(JsonDump, ScriptTextAppendedAfterAPrefix) {
  std::string out = "{\"index\":0,\"message\":";
  velmora::core::append_for_script(out, json{{"type", "chunk"}, {"data", "a\xFF\xE2\x80\xA8"}});
  out += '}';
  EXPECT_EQ(out, "{\"index\":0,\"message\":{\"data\":\"a\xEF\xBF\xBD\\u2028\",\"type\":\"chunk\"}}");
  EXPECT_TRUE(json::accept(out));
}

// The one string writer under every caller: the canonical form (DEL and C1 too), the script
// form (line separators too), and bytes that are not UTF-8 passed through and reported. Each
// text is also tried after 16 plain bytes and with 16 after it, so that both the block scan
// and the byte-at-a-time tail meet it.
TEST(JsonDump, OneStringWriterForEveryForm) {
  using velmora::core::append_json_string;
  using velmora::core::JsonEscapes;
  struct Case {
    std::string text;
    JsonEscapes escapes;
    std::string written;
    bool valid = true;
  };
  const JsonEscapes plain{}, canonical{.del_and_c1 = true}, script{.line_separators = true},
      ascii{.line_separators = true, .non_ascii = true};
  const Case cases[] = {
      {"a\"b\\c\b\f\n\r\t\x01\x1f", plain, R"("a\"b\\c\b\f\n\r\t\u0001\u001f")"},
      {"\x7f\xc2\x85\xc2\xa0", plain, "\"\x7f\xc2\x85\xc2\xa0\""},
      {"\x7f\xc2\x80\xc2\x9f\xc2\xa0", canonical, "\"\\u007f\\u0080\\u009f\xc2\xa0\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", plain, "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", script, R"("\u2028\u2029")"},
      {"a\xff" "b\xc2", plain, "\"a\xff" "b\xc2\"", false},
      {"caf\xc3\xa9 \xe2\x80\xa8\xe4\xbd\xa0 \xf0\x9f\x98\x80\n\"", ascii, R"("caf\u00e9 \u2028\u4f60 \ud83d\ude00\n\"")"},
      {"\xc2\x85\x7f", JsonEscapes{.del_and_c1 = true, .non_ascii = true}, R"("\u0085\u007f")"},
      {"a\xff\xc3\xa9", ascii, "\"a\xff\\u00e9\"", false},
      {"\xc2\x85\xe2\x80", canonical, "\"\\u0085\xe2\x80\"", false},
  };
  for (const auto& c : cases) {
    for (const std::string pad : {"", "0123456789abcdef"}) {
      SCOPED_TRACE(c.text + pad);
      std::string out = "x";
      EXPECT_EQ(append_json_string(out, pad + c.text + pad, c.escapes), c.valid);
      EXPECT_EQ(out, "x\"" + pad + c.written.substr(1, c.written.size() - 2) + pad + "\"");
    }
  }
}

// Mostly-ASCII text goes out as ASCII with the same values; text that escapes would enlarge
// (mostly CJK) and text that is not UTF-8 stay as they are.
TEST(JsonDump, NonAsciiIsEscapedWhereThatIsSmaller) {
  const std::string prose = "The answer \xE2\x80\x94 caf\xC3\xA9, \xE2\x80\x9Cquoted\xE2\x80\x9D and a smile \xF0\x9F\x98\x80 ";
  struct Case {
    const char* label;
    std::string text;
    bool escaped;
  };
  const Case cases[] = {
      {"ASCII only", json{{"m", std::string(500, 'a')}}.dump(), false},
      {"mostly ASCII", json{{"messages", json::array({prose + std::string(200, 'x'), "k\xC3\xA9y"})}, {"\xC3\xA9", 1}}.dump(), true},
      {"mostly CJK", json{{"m", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C ok"}}.dump(), false},
      {"not UTF-8", std::string("{\"m\":\"a\xFF") + std::string(300, 'b') + "\"}", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(velmora::core::escape_non_ascii_if_smaller(text), c.escaped) << c.label;
    if (!c.escaped) {
      EXPECT_EQ(text, c.text) << c.label;
      continue;
    }
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << c.label;
    EXPECT_EQ(json::parse(text), json::parse(c.text)) << c.label;
    EXPECT_NE(text.find("\\ud83d\\ude00"), std::string::npos) << "a character beyond U+FFFF is a surrogate pair";
  }
}

// Characters counted by kind, across the eight-byte steps and the tail.
TEST(JsonDump, Utf8CountsByKind) {
  struct Case {
    std::string text;
    size_t ascii, bmp, astral;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {"plain ascii text of some length", 31, 0, 0},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD!", 7, 4, 1},
      {std::string(13, 'a') + "\xF4\x8F\xBF\xBF\xC2\x80", 13, 1, 1},
  };
  for (const auto& c : cases) {
    const auto n = velmora::core::count_utf8(c.text);
    EXPECT_EQ(n.ascii, c.ascii) << c.text;
    EXPECT_EQ(n.bmp, c.bmp) << c.text;
    EXPECT_EQ(n.astral, c.astral) << c.text;
  }
}
