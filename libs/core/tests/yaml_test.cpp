/*
 * Covers writing text as YAML scalars and reading records back, error messages included. A large
 * table fixes the style chosen for each text, then the same emitter builds whole documents that
 * the reader must turn back into the identical text. Reading goes through one helper that
 * describes a four-field record, collects the values by field index and joins them into a string,
 * or returns the error text. The round-trip and message tests share that helper, so a change to
 * its output format affects both.
 */
#include <gtest/gtest.h>

#include "velmora/core/yaml.hpp"

namespace y = velmora::core::yaml;

TEST(YamlEmit, ScalarStyles) {
  struct Case {
    // A std::string built with a length, unlike a C string, lets the case with an embedded zero
    // byte reach the emitter whole.
    std::string text;
    std::string written;
  };
  // Plain style needs a text that reads back unchanged, so "12" is quoted but "1.2.3" is not.
  // Tabs, and a space before a line break, lead to double quotes. Other multi-line text becomes a
  // block: "|-" for no final line break, "|" for one, "|+" for more or for a line break alone. A
  // block starting with a space or an empty line also states its indent, "2", because a reader
  // could not work it out from the first line.
  const Case cases[] = {
      {"hello world", "hello world"},
      {"2025-03-14T09:26:53+00:00", "2025-03-14T09:26:53+00:00"},
      {"my-skill_v1.2", "my-skill_v1.2"},
      {"a#b", "a#b"},
      {"a:b", "a:b"},
      {"it's", "it's"},
      {"-x", "-x"},
      {":x", ":x"},
      {"x]", "x]"},
      {"x, y", "x, y"},
      {"é", "é"},
      {"x\u00a0y", "x\u00a0y"},
      // Would read back as something else.
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"True", "'True'"},
      {"FALSE", "'FALSE'"},
      {"12", "'12'"},
      {"-12", "'-12'"},
      {"+7", "'+7'"},
      {"0123", "'0123'"},
      {"0x1F", "'0x1F'"},
      {"0o17", "'0o17'"},
      {"0b101", "'0b101'"},
      {"1e3", "'1e3'"},
      {"1.5", "'1.5'"},
      {".5", "'.5'"},
      {"1.", "'1.'"},
      {".inf", "'.inf'"},
      {"-.INF", "'-.INF'"},
      {".NaN", "'.NaN'"},
      {"1.2.3", "1.2.3"},
      {"1e", "1e"},
      {"inf", "inf"},
      {"yes", "yes"},
      // Not allowed plain.
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"#tag", "'#tag'"},
      {"a #b", "'a #b'"},
      {"a: b", "'a: b'"},
      {"a:", "'a:'"},
      {"- x", "'- x'"},
      {"-", "'-'"},
      {"?", "'?'"},
      {": x", "': x'"},
      {"---", "'---'"},
      {"...", "'...'"},
      {"[x", "'[x'"},
      {"{a", "'{a'"},
      {"&a", "'&a'"},
      {"*a", "'*a'"},
      {"!a", "'!a'"},
      {"|a", "'|a'"},
      {">a", "'>a'"},
      {"'q", "'''q'"},
      {"\"q", "'\"q'"},
      {"%a", "'%a'"},
      {"@a", "'@a'"},
      {"`a", "'`a'"},
      // Escapes.
      {"tab\there", "\"tab\\there\""},
      {"a\rb", "\"a\\rb\""},
      {"x\x1by", "\"x\\ey\""},
      {"x\u0085y", "\"x\\Ny\""},
      {"x\u2028y", "\"x\\Ly\""},
      {"\ufeffx", "\"\\uFEFFx\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"q\"\\\x01", "\"q\\\"\\\\\\x01\""},
      // Line breaks.
      {"a\nb", "|-\n  a\n  b"},
      {"a\n", "|\n  a\n"},
      {"a\n\n", "|+\n  a\n\n"},
      {"\n", "|2+\n\n"},
      {" a\nb", "|2-\n   a\n  b"},
      {"\na", "|2-\n\n  a"},
      {"a\n b", "|-\n  a\n   b"},
      {"a\n\nb", "|-\n  a\n\n  b"},
      {"a \nb", "\"a \\nb\""},
      {"a\nb ", "\"a\\nb \""},
      {"a\n\tb", "\"a\\n\\tb\""},
      // As titles and category names meet them.
      {"Trip plan", "Trip plan"},
      {"'quoted'", "'''quoted'''"},
      {"note #1", "'note #1'"},
      {"C#", "C#"},
      {"[x]", "'[x]'"},
      {"a, b [c]", "a, b [c]"},
      {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd", "caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd"},
      {"party \xf0\x9f\x8e\x89", "party \xf0\x9f\x8e\x89"},
      {"bell\x07", "\"bell\\a\""},
      {"say \"hi\"\t", "\"say \\\"hi\\\"\\t\""},
      {"  indented\nnext", "|2-\n    indented\n  next"},
      {"ls\xe2\x80\xa8here", "\"ls\\Lhere\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(y::scalar(c.text), c.written);
  }
  EXPECT_EQ(y::entry("title", "a\nb"), "title: |-\n  a\n  b\n");
  // The scalar already ends its last line, so no further break may be added: under "|+" it would
  // become part of the value.
  EXPECT_EQ(y::entry("title", "a\n\n"), "title: |+\n  a\n\n");
  EXPECT_EQ(y::entry("title", "a\n"), "title: |\n  a\n");
  EXPECT_EQ(y::entry("title", "x"), "title: x\n");
  EXPECT_EQ(y::item("x"), "- x\n");
  EXPECT_EQ(y::item("12"), "- '12'\n");
  EXPECT_EQ(y::item("a\n"), "- |\n  a\n");
}

namespace {

// A record of the test's fields read with the one reader: "n" (u8, also as "n_alias"),
// "title" (text), "list" (texts), "opt" (optional text); the values joined with "|".
std::expected<std::string, std::string> read_test_record(std::string_view doc) {
  using y::Reader;
  // The order here sets the index given to the callback below, so the switch must follow it. Each
  // entry holds the name, its aliases and whether the field is required.
  static const Reader::Field fields[] = {
      {"n", {"n_alias"}, true}, {"title", {}, true}, {"list", {}, true}, {"opt", {}, false}};
  std::optional<uint8_t> n;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> list;
  // Two levels keep a missing opt apart from a null one: the outer is empty when the key is
  // absent, the inner when the value is "~".
  std::optional<std::optional<std::string>> opt;
  auto r = y::read_document(doc, [&](Reader& reader) {
    return reader.read_record("struct T", fields, [&](size_t i, Reader& v) -> y::Result<void> {
      switch (i) {
        case 0: return y::store(v.read_u8(), n);
        case 1: return y::store(v.read_string(), title);
        case 2: return y::store(v.read_string_list(), list);
        default: return y::store(v.read_optional(&Reader::read_string), opt);
      }
    });
  });
  if (!r) return std::unexpected(r.error().text());
  // n, title and list are required, so a successful read has filled them. An absent opt prints "-"
  // and a null one "none", as in "1|x|-|a|b" and "255|5|none|1".
  std::string out = std::to_string(*n) + "|" + *title + "|" + (opt ? opt->value_or("none") : "-");
  for (auto& s : *list) out += "|" + s;
  return out;
}

}  // namespace

// Whatever the style, the reader gets the very text back, and a text written plain is one
// that reads as text.
TEST(YamlEmit, EveryStyleReadsBack) {
  const std::string texts[] = {"plain",   "",        "12",     "true",     "a: b",      "'",      "\"",
                               "a\nb",    "a\n\n",   "\n",     " a\n b\n", "a \nb",     "\t",     "x\u2028y",
                               "~",       "- a",     "#",      "a\r\nb",   "\\n",       "😀 ok",  "\ufeff",
                               "[1, 2]",  "{a: 1}",  "--- x",  "null",     "0x10",      "...",    "  "};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // A key follows each emitted text, so a block scalar that ran too far or lost its final line
    // breaks would change the value or break the document. The record has no field z, and the
    // reader passes over it.
    std::string doc = "n: 1\n" + y::entry("title", t) + "list:\n" + y::item(t) + "z: 1\n";
    auto r = read_test_record(doc);
    ASSERT_TRUE(r.has_value()) << r.error() << "\n" << doc;
    EXPECT_EQ(*r, "1|" + t + "|-|" + t) << doc;
    // Output equal to the input means plain style was chosen, and such a text must not be one that
    // reads as a number, null or boolean.
    if (y::scalar(t) == t) {
      EXPECT_FALSE(y::plain_reads_as_non_text(t));
    }
  }
}

TEST(YamlRead, Messages) {
  struct Case {
    const char* doc;
    std::string result;  // the values read, or the error text
  };
  const Case cases[] = {
      {"n: 1\ntitle: x\nlist: [a, 'b']\nother: [1]\n", "1|x|-|a|b"},
      {"n_alias: 255\ntitle: 5\nlist:\n- 1\nopt: ~\n", "255|5|none|1"},
      {"n: 1\ntitle: x\nlist: []\nopt: v\n", "1|x|v"},
      {"n: 0x0A\ntitle: ~\nlist:\nopt: 'x'\n", "10|~|x"},
      {"", "missing field `n` at line 1 column 1"},
      {"# only a comment\n", "missing field `n` at line 2 column 1"},
      {"n: 1\ntitle: x\nlist: []\n---\nn: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"- a\n", "invalid type: sequence, expected struct T at line 1 column 1"},
      {"plain\n", "invalid type: string \"plain\", expected struct T at line 1 column 1"},
      {"# c\n- a\n", "invalid type: sequence, expected struct T at line 2 column 1"},
      {"title: x\nlist: []\n", "missing field `n` at line 1 column 1"},
      {"# c\ntitle: x\nlist: []\n", "missing field `n` at line 2 column 1"},
      {"n: 1\nn_alias: 1\ntitle: x\nlist: []\n", "duplicate field `n` at line 2 column 1"},
      {"n: 300\n", "n: invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"n: -1\n", "n: invalid value: integer `-1`, expected u8 at line 1 column 4"},
      {"n: '1'\n", "n: invalid type: string \"1\", expected u8 at line 1 column 4"},
      {"n: 1.5\n", "n: invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"n: true\n", "n: invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"n: ~\n", "n: invalid type: unit value, expected u8 at line 1 column 4"},
      {"n: x\n", "n: invalid type: string \"x\", expected u8 at line 1 column 4"},
      {"n: [1]\n", "n: invalid type: sequence, expected u8 at line 1 column 4"},
      {"n: &a 300\nm: *a\n", "n: invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"n: 1\ntitle: [a]\n", "title: invalid type: sequence, expected a string at line 2 column 8"},
      {"n: 1\ntitle: {a: 1}\n", "title: invalid type: map, expected a string at line 2 column 8"},
      {"n: 1\ntitle: t\nlist: abc\n", "list: invalid type: string \"abc\", expected a sequence at line 3 column 7"},
      {"n: 1\ntitle: t\nlist: 12\n", "list: invalid type: integer `12`, expected a sequence at line 3 column 7"},
      {"n: 1\ntitle: t\nlist:\n- ok\n- [x]\n", "list[1]: invalid type: sequence, expected a string at line 5 column 3"},
      {"n: 1\ntitle: t\nlist: []\nopt: [x]\n", "opt: invalid type: sequence, expected a string at line 4 column 6"},
      {"n: 1\n[a]: 1\n", "invalid type: sequence, expected field identifier at line 2 column 1"},
      {"n: 1\ntitle: x\nlist: [a\n", "did not find expected ',' or ']' at line 4 column 1, while parsing a flow sequence at line 3 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = read_test_record(c.doc);
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}
