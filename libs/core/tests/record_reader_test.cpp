/*
 * Checks how JSON values become typed fields, and pins the error wording by comparing whole
 * strings. The first test goes through a small helper that opens a two-field record, reads its
 * fields in turn and hands back the first error. The second runs one generic lambda over both
 * nlohmann JSON types, so a difference between them fails the same expectations. The third turns
 * array-form records into objects and compares the dumped text.
 */
#include <gtest/gtest.h>

#include "velmora/core/json_read.hpp"
#include "velmora/core/record_reader.hpp"

using velmora::core::RecordReader;
using J = nlohmann::ordered_json;

namespace {
// A two-field record: `name` (required string) and `size` (optional u32).
std::expected<std::pair<std::string, std::optional<uint64_t>>, std::string> read(const J& v) {
  auto r = RecordReader<J>::open(v, "Probe", {"name", "size"});
  if (!r) return std::unexpected(r.error());
  auto name = r->string("name");
  if (!name) return std::unexpected(name.error());
  std::optional<uint64_t> size;
  // An absent size and an explicit null both leave the optional empty; only a present, non-null
  // value goes on to the integer reader.
  if (const J* s = r->raw("size"); s && !s->is_null()) {
    // The limit is inclusive: 4294967295 is read, while 4294967296 fails with the label given
    // here, "expected u32".
    auto n = r->unsigned_int("size", 0xffffffffu, "u32");
    if (!n) return std::unexpected(n.error());
    size = *n;
  }
  return std::pair{*name, size};
}
}  // namespace

TEST(RecordReader, ObjectAndArrayFormsAndTheirErrorTexts) {
  // A null error marks a case that must succeed with the name "a"; otherwise it is the full text
  // wanted. An array must hold one element per field, so ["a"] fails with length 1 even though
  // size may be left out of an object.
  struct Case { const char* json; const char* error; };
  const Case cases[] = {
      {R"({"name":"a","size":3,"other":1})", nullptr},
      {R"({"name":"a","size":null})", nullptr},
      {R"(["a", 4294967295])", nullptr},
      {R"(["a", null])", nullptr},
      {R"({"size":3})", "missing field `name`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","size":"1"})", "invalid type: string \"1\", expected u32"},
      {R"(["a"])", "invalid length 1, expected struct Probe with 2 elements"},
      {R"(["a", 1, 2])", "invalid length 3, expected struct Probe with 2 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct Probe"},
      {R"(true)", "invalid type: boolean `true`, expected struct Probe"},
  };
  for (const auto& c : cases) {
    auto r = read(J::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      // The message operand runs only when the assertion fails, which matters because error() may
      // not be called on an expected that holds a value.
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->first, "a");
    }
  }
}

// The one value and field reader under the command arguments, the records and the trust
// documents: the same texts for both JSON types, limits at their edges.
TEST(RecordReader, ValueAndFieldReadersForBothJsonTypes) {
  using velmora::core::read_json;
  using velmora::core::read_json_field;
  // The argument only carries its type: decltype(tag) picks the JSON class, and the value itself
  // is not read.
  auto check = [](auto tag) {
    using Json = decltype(tag);
    auto text = [](const auto& r) { return r ? std::string("ok") : r.error(); };
    const Json doc = Json::parse(
        R"({"s":"x","b":true,"big":3000000000,"neg":-1,"max64":18446744073709551615,"f":1.5,"l":["a",1],"m":{"k":"v"},"n":null})");
    EXPECT_EQ(text(read_json_field<std::string>(doc, "s")), "ok");
    EXPECT_EQ(text(read_json_field<std::string>(doc, "absent")), "missing field `absent`");
    EXPECT_EQ(text(read_json_field<std::optional<std::string>>(doc, "absent")), "ok");
    EXPECT_EQ(text(read_json_field<std::optional<std::string>>(doc, "n")), "ok");
    EXPECT_EQ(text(read_json_field<std::string>(doc, "n")), "invalid type: null, expected a string");
    EXPECT_EQ(text(read_json_field<bool>(doc, "s")), "invalid type: string \"x\", expected a boolean");
    // 3000000000 lies above the i32 maximum 2147483647 but below the u32 maximum 4294967295, so
    // the same stored number fails here and passes as int64_t and uint32_t.
    EXPECT_EQ(text(read_json_field<int32_t>(doc, "big")), "invalid value: integer `3000000000`, expected i32");
    EXPECT_EQ(text(read_json_field<int64_t>(doc, "big")), "ok");
    EXPECT_EQ(text(read_json_field<uint32_t>(doc, "big")), "ok");
    EXPECT_EQ(text(read_json_field<uint32_t>(doc, "neg")), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(text(read_json_field<int64_t>(doc, "max64")), "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(text(read_json_field<uint64_t>(doc, "max64")), "ok");
    EXPECT_EQ(text(read_json_field<uint64_t>(doc, "f")), "invalid type: floating point `1.5`, expected u64");
    EXPECT_EQ(text(read_json_field<double>(doc, "big")), "ok");
    EXPECT_EQ(text(read_json_field<std::vector<std::string>>(doc, "l")), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(text(read_json_field<std::vector<std::string>>(doc, "m")), "invalid type: map, expected a sequence");
    EXPECT_EQ(text(read_json_field<std::map<std::string, std::string>>(doc, "m")), "ok");
    EXPECT_EQ(text(read_json_field<std::string>(Json::array(), "s")), "missing field `s`");
    // Values built in code hold small integers as signed.
    EXPECT_EQ(read_json<uint64_t>(Json(5)).value(), 5u);
    EXPECT_EQ(read_json<int32_t>(Json(-7)).value(), -7);
  };
  check(nlohmann::json());
  check(nlohmann::ordered_json());
}

// Records sent as arrays become objects; the failure texts are the caller's words.
TEST(RecordReader, ArrayFormRecordsAsObjects) {
  using velmora::core::record_as_object;
  auto read = [](const char* json) {
    // One to three elements are accepted and named by position. Names past the last element are
    // left out rather than set to null, so ["u"] gives only url. Too few and too many elements
    // each use their own one of the two length texts passed here.
    auto r = record_as_object(J::parse(json), {"url", "maxBytes", "headers"}, 1, "struct Get",
                              "struct Get with 3 elements", "fewer elements in array");
    return r ? r->dump() : r.error();
  };
  EXPECT_EQ(read(R"({"url":"u","other":1})"), R"({"url":"u","other":1})");
  EXPECT_EQ(read(R"(["u"])"), R"({"url":"u"})");
  EXPECT_EQ(read(R"(["u",5,{}])"), R"({"url":"u","maxBytes":5,"headers":{}})");
  EXPECT_EQ(read(R"([])"), "invalid length 0, expected struct Get with 3 elements");
  EXPECT_EQ(read(R"(["u",5,{},1])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read(R"("u")"), "invalid type: string \"u\", expected struct Get");
  // Only the outermost array is the record: its single element [[[1]]] goes under url with its
  // nesting unchanged.
  EXPECT_EQ(read(R"([[[[1]]]])"), R"({"url":[[[1]]]})");
}
