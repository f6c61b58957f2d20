#include <gtest/gtest.h>

#include "velmora/core/yaml.hpp"

namespace y = velmora::core::yaml;

TEST(YamlEmit, ScalarStyles) {
  struct Case {
    std::string text;
    std::string written;
  };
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(y::text_scalar(c.text), c.written);
  }
  EXPECT_EQ(y::text_scalar("a\nb", 2), "|-\n    a\n    b");
  EXPECT_EQ(y::text_entry("title", "a\nb", 2), "  title: |-\n    a\n    b\n");
  EXPECT_EQ(y::text_entry("title", "a\n\n"), "title: |+\n  a\n\n");
  EXPECT_EQ(y::text_entry("title", "a\n"), "title: |\n  a\n");
  EXPECT_EQ(y::text_entry("title", "x"), "title: x\n");
}

// Whatever the style, a reader gets the very text back.
TEST(YamlEmit, EveryStyleReadsBack) {
  const std::string texts[] = {"plain",   "",        "12",     "true",     "a: b",      "'",      "\"",
                               "a\nb",    "a\n\n",   "\n",     " a\n b\n", "a \nb",     "\t",     "x\u2028y",
                               "~",       "- a",     "#",      "a\r\nb",   "\\n",       "😀 ok",  "\ufeff",
                               "[1, 2]",  "{a: 1}",  "--- x",  "null",     "0x10",      "...",    "  "};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string doc = y::text_entry("k", t) + "z: 1\n";
    auto node = y::load_one_document(doc);
    ASSERT_TRUE(node.has_value()) << node.error() << "\n" << doc;
    auto rec = y::Record::open(*node, "struct T");
    ASSERT_TRUE(rec.has_value());
    auto k = rec->required({"k"});
    ASSERT_TRUE(k.has_value());
    auto text = y::Record::as_string(*k, "k");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, t) << doc;
    ASSERT_TRUE(k->IsScalar()) << "read back as a non-text value: " << doc;
    if (k->Tag() == "?") {
      EXPECT_FALSE(y::plain_reads_as_non_text(t));
    }
  }
}

TEST(YamlRead, Messages) {
  struct Case {
    const char* doc;
    std::string error;
  };
  auto read = [](const std::string& doc) -> std::expected<std::string, std::string> {
    auto node = y::load_one_document(doc);
    if (!node) return std::unexpected(node.error());
    auto rec = y::Record::open(*node, "struct T");
    if (!rec) return std::unexpected(rec.error());
    auto n = rec->required({"n", "n_alias"});
    if (!n) return std::unexpected(n.error());
    auto v = y::Record::as_u8(*n, "n");
    if (!v) return std::unexpected(v.error());
    auto title = rec->required({"title"});
    if (!title) return std::unexpected(title.error());
    auto t = y::Record::as_string(*title, "title");
    if (!t) return std::unexpected(t.error());
    auto list = rec->required({"list"});
    if (!list) return std::unexpected(list.error());
    auto l = y::Record::as_string_list(*list, "list");
    if (!l) return std::unexpected(l.error());
    auto opt = rec->field({"opt"});
    if (!opt) return std::unexpected(opt.error());
    std::string o = "-";
    if (*opt) {
      auto ov = y::Record::as_optional_string(**opt, "opt");
      if (!ov) return std::unexpected(ov.error());
      o = ov->value_or("none");
    }
    std::string out = std::to_string(*v) + "|" + *t + "|" + o;
    for (auto& s : *l) out += "|" + s;
    return out;
  };
  const Case cases[] = {
      {"n: 1\ntitle: x\nlist: [a, 'b']\nother: [1]\n", ""},
      {"n_alias: 255\ntitle: 5\nlist:\n- 1\nopt: ~\n", ""},
      {"n: 1\ntitle: x\nlist: []\nopt: v\n", ""},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"n: 1\n---\nn: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"- a\n", "invalid type: sequence, expected struct T at line 1 column 1"},
      {"plain\n", "invalid type: string \"plain\", expected struct T at line 1 column 1"},
      {"title: x\nlist: []\n", "missing field `n` at line 1 column 1"},
      {"n: 1\nn_alias: 1\ntitle: x\nlist: []\n", "duplicate field `n` at line 1 column 1"},
      {"n: 300\n", "n: invalid value: integer `300`, expected u8 at line 1 column 4"},
      {"n: -1\n", "n: invalid value: integer `-1`, expected u8 at line 1 column 4"},
      {"n: '1'\n", "n: invalid type: string \"1\", expected u8 at line 1 column 4"},
      {"n: 1.5\n", "n: invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"n: true\n", "n: invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"n: ~\n", "n: invalid type: unit value, expected u8 at line 1 column 4"},
      {"n: x\n", "n: invalid type: string \"x\", expected u8 at line 1 column 4"},
      {"n: 1\ntitle: [a]\n", "title: invalid type: sequence, expected a string at line 2 column 8"},
      {"n: 1\ntitle: {a: 1}\n", "title: invalid type: map, expected a string at line 2 column 8"},
      {"n: 1\ntitle: t\nlist: abc\n", "list: invalid type: string \"abc\", expected a sequence at line 3 column 7"},
      {"n: 1\ntitle: t\nlist: 12\n", "list: invalid type: integer `12`, expected a sequence at line 3 column 7"},
      {"n: 1\ntitle: t\nlist:\n- ok\n- [x]\n", "list[1]: invalid type: sequence, expected a string at line 5 column 3"},
      {"n: 1\ntitle: t\nlist: []\nopt: [x]\n", "opt: invalid type: sequence, expected a string at line 4 column 6"},
      {"[a]: 1\n", "invalid type: sequence, expected field identifier at line 1 column 1"},
      {"n: [1\n", "end of sequence flow not found at line 2 column 1"},
  };
  const char* ok[] = {"1|x|-|a|b", "255|5|none|1", "1|x|v"};
  size_t ok_index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = read(c.doc);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, ok[ok_index++]);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}
