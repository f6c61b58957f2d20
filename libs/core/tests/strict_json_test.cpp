/*
 * Checks a strict JSON reader that turns text into one optional record and reports failures with a
 * line and column. A helper reads a record with one required string and folds the outcome into
 * text: "NONE" for null, "OK" with the value, or "ERR" with the message. Two tables feed that
 * helper, one with accepted texts and one with rejected ones, so wording and position are compared
 * together.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "velmora/core/strict_json.hpp"

using velmora::core::StrictJsonReader;

namespace {

// The settings record: one required string field.
std::string read_root(std::string_view text) {
  static const std::array<StrictJsonReader::Field, 1> fields{{{"chatDataRoot", true}}};
  std::optional<std::string> root;
  // The callback gets the reader placed at the field's value and takes the value from it; an error
  // it returns makes the whole read fail.
  auto r = StrictJsonReader::read_optional_record(text, "struct StorageConfig", fields,
                                                  [&](size_t, StrictJsonReader& rd) -> std::expected<void, std::string> {
                                                    auto s = rd.read_string();
                                                    if (!s) return std::unexpected(s.error());
                                                    root = *s;
                                                    return {};
                                                  });
  if (!r) return "ERR " + r.error();
  if (!*r) return "NONE";
  // root holds a value here because the field is required: a record without it has already come
  // back as a missing-field error.
  return "OK " + *root;
}

}  // namespace

TEST(StrictJson, AcceptedForms) {
  struct Case { std::string_view text; std::string want; };
  const Case cases[] = {
      {"null", "NONE"},
      {" \r\n\tnull \n", "NONE"},
      {"{\n  \"chatDataRoot\": \"/home/a\"\n}", "OK /home/a"},
      {"{\"x\":[1,{\"y\":null},-2.5e3,\"\\ud800\"],\"chatDataRoot\":\"/r\",\"z\":{}}", "OK /r"},
      {"[\"/r\"]", "OK /r"},
      {"{\"chatDataRoot\":\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\"}", "OK a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_root(c.text), c.want) << c.text;
}

TEST(StrictJson, ErrorTextsAndPlaces) {
  struct Case { std::string_view text; std::string_view want; };
  // A wrong scalar is placed at its last character: the 5 in {"chatDataRoot":5} is character 17. A
  // list there is reported one column earlier, at 16, before its bracket. A repeated field is
  // placed at the end of the second key, column 34. A comma before the closing brace gives
  // "trailing comma" in the record itself but "key must be a string" inside a skipped object.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{}", "missing field `chatDataRoot` at line 1 column 2"},
      {"{\n  \"other\": 1\n}", "missing field `chatDataRoot` at line 3 column 1"},
      {"{\"chatDataRoot\":\"a\",\"chatDataRoot\":\"b\"}", "duplicate field `chatDataRoot` at line 1 column 34"},
      {"{\"chatDataRoot\":5}", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"{\"chatDataRoot\":-1.5}", "invalid type: floating point `-1.5`, expected a string at line 1 column 20"},
      {"{\"chatDataRoot\":null}", "invalid type: null, expected a string at line 1 column 20"},
      {"{\"chatDataRoot\":[1]}", "invalid type: sequence, expected a string at line 1 column 16"},
      {"{\"chatDataRoot\":true}", "invalid type: boolean `true`, expected a string at line 1 column 20"},
      {"5", "invalid type: integer `5`, expected struct StorageConfig at line 1 column 1"},
      {"\"x\\ny\"", "invalid type: string \"x\\ny\", expected struct StorageConfig at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct StorageConfig at line 1 column 4"},
      {"[]", "invalid length 0, expected struct StorageConfig with 1 element at line 1 column 2"},
      {"[\"a\",\"b\"]", "trailing characters at line 1 column 6"},
      {"{\"chatDataRoot\":\"/r\"}\n{}", "trailing characters at line 2 column 1"},
      {"null x", "trailing characters at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\"chatDataRoot\" \"a\"}", "expected `:` at line 1 column 17"},
      {"{\"chatDataRoot\":\"a\" \"b\":1}", "expected `,` or `}` at line 1 column 21"},
      {"{\"chatDataRoot\":\"a\",}", "trailing comma at line 1 column 21"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"chatDataRoot\":\"a", "EOF while parsing a string at line 1 column 18"},
      {"{\"chatDataRoot\":\"a\"", "EOF while parsing an object at line 1 column 19"},
      {"{\"chatDataRoot\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
      {"{\"chatDataRoot\":\"\\q\"}", "invalid escape at line 1 column 19"},
      {"{\"chatDataRoot\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"x\":01,\"chatDataRoot\":\"a\"}", "invalid number at line 1 column 7"},
      {"{\"x\":[1,],\"chatDataRoot\":\"a\"}", "expected value at line 1 column 9"},
      {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
      {"{\"x\":{\"a\":1,}}", "key must be a string at line 1 column 13"},
      {"{\"x\":[", "EOF while parsing a list at line 1 column 6"},
      {"{\"x\":[1,", "EOF while parsing a value at line 1 column 8"},
      {"@", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_root(c.text), "ERR " + std::string(c.want)) << c.text;
}
