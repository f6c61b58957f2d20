/*
 * Checks how the core's JSON code copes with extreme nesting and with negative zero. Generated
 * texts around kMaxJsonDepth and far beyond it go through the depth scan, the tree parser and the
 * strict record reader, which must refuse them with a result the caller can test. The compact
 * writer has no such limit and is given a tree built by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "velmora/core/json_depth.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/strict_json.hpp"

using velmora::core::kMaxJsonDepth;

namespace {

// The inner text appears once, at the centre: a depth of 2 with the defaults gives [[]].
std::string nested(size_t depth, std::string_view open = "[", std::string_view inner = "", std::string_view close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// A hostile peer's favourite: a harmless document with a bomb under a key nobody reads.
std::string in_ignored_key(const std::string& deep) { return R"({"chatDataRoot":"/d","ignored":)" + deep + "}"; }

}  // namespace

// Deep documents at every reader of the core: an error or a refusal, never a crash.
TEST(JsonDepth, DeepDocumentsAreRefusedBeforeAnyTreeIsBuilt) {
  struct Case {
    std::string name;
    std::string text;
    bool too_deep;
  } cases[] = {
      {"at the limit", nested(kMaxJsonDepth), false},
      {"one past it", nested(kMaxJsonDepth + 1), true},
      {"objects", nested(kMaxJsonDepth + 1, R"({"a":)", "1", "}"), true},
      {"150,000 arrays", nested(150000), true},
      {"unclosed", std::string(200000, '['), true},
      {"brackets inside strings count for nothing", "[\"" + std::string(600, '[') + "\\\"" + std::string(600, '{') + "\"]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::core::json_nests_deeper_than(c.text), c.too_deep) << c.name;
    auto parsed = velmora::core::parse_json_or_discarded(c.text);
    // Wrapping adds one level, so the text at the limit becomes one too deep here. That is why the
    // result is checked only for the cases already too deep on their own.
    auto ordered = velmora::core::parse_json_or_discarded<nlohmann::ordered_json>(in_ignored_key(c.text));
    if (c.too_deep) {
      EXPECT_TRUE(parsed.is_discarded()) << c.name;
      EXPECT_TRUE(ordered.is_discarded()) << c.name;
    }
  }
  EXPECT_FALSE(velmora::core::parse_json_or_discarded(nested(kMaxJsonDepth)).is_discarded());
}

TEST(JsonDepth, StrictRecordReaderRefusesDeepIgnoredValues) {
  static const std::array<velmora::core::StrictJsonReader::Field, 1> fields{{{"chatDataRoot", true}}};
  auto read = [](const std::string& text) {
    return velmora::core::StrictJsonReader::read_optional_record(
        text, "struct StorageConfig", fields,
        [](size_t, velmora::core::StrictJsonReader& rd) -> std::expected<void, std::string> {
          auto s = rd.read_string();
          if (!s) return std::unexpected(s.error());
          return {};
        });
  };
  // Same opening as in_ignored_key writes, 31 characters long, so bracket n of the skipped value
  // stands at column 31 + n.
  const std::string prefix = R"({"chatDataRoot":"/d","ignored":)";
  auto deep = read(in_ignored_key(nested(150000)));
  ASSERT_FALSE(deep);
  // At the skipped value's bracket one past the limit.
  EXPECT_EQ(deep.error(),
            "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + kMaxJsonDepth + 1));
  // The limit counts from the skipped value: the record's own brace around it does not use up a
  // level.
  EXPECT_TRUE(read(in_ignored_key(nested(kMaxJsonDepth))));
}

TEST(JsonDepth, CompactWriterWritesAnyDepth) {
  // Built by hand (no reader would give it), written without recursion.
  nlohmann::json doc = nlohmann::json::array();
  // The pointer stays valid because an array gets no further elements once inner has moved into
  // its object.
  nlohmann::json* inner = &doc;
  for (int i = 0; i < 100000; ++i) {
    inner->push_back(nlohmann::json::object());
    inner = &inner->back()["k"];
    *inner = nlohmann::json::array({1});
  }
  const std::string text = velmora::core::dump_compact(doc);
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 100000);
  // One closing bracket for each of the 100000 inner arrays and one for the outermost.
  EXPECT_EQ(std::count(text.begin(), text.end(), ']'), 100001);
  EXPECT_EQ(text.substr(0, 16), R"([{"k":[1,{"k":[1)");
  EXPECT_EQ(text.substr(text.size() - 5), "]}]}]");
}

TEST(JsonDepth, NegativeZeroIsReadAsAFloat) {
  // An empty rewritten means that the text holds no bare -0 and needs no copy. In the key with an
  // escaped quote, -0 is still inside the string.
  struct Case {
    std::string text;
    std::optional<std::string> rewritten;
  } cases[] = {
      {"-0", "-0.0"},
      {"[-0,-0.5,-0e1,-01,\"-0\",0,-10]", "[-0.0,-0.5,-0e1,-01,\"-0\",0,-10]"},
      {R"({"a":-0})", R"({"a":-0.0})"},
      {R"({"a\"-0":1})", std::nullopt},
      {"[0,-1,2.5]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::core::negative_zero_as_float(c.text), c.rewritten) << c.text;
  auto v = velmora::core::parse_json_or_discarded(R"({"a":-0,"b":0})");
  ASSERT_TRUE(v["a"].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(v["a"].get<double>()));
  EXPECT_TRUE(v["b"].is_number_unsigned());
}
