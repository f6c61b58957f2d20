#include <gtest/gtest.h>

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
  if (const J* s = r->raw("size"); s && !s->is_null()) {
    auto n = r->unsigned_int("size", 0xffffffffu, "u32");
    if (!n) return std::unexpected(n.error());
    size = *n;
  }
  return std::pair{*name, size};
}
}  // namespace

TEST(RecordReader, ObjectAndArrayFormsAndTheirErrorTexts) {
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
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(r->first, "a");
    }
  }
}
