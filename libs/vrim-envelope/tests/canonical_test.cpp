/*
 * Pins the canonical text byte by byte: number layout, string escapes, member order, payload
 * hashes and the nesting limit. Most checks parse JSON, write it back through a small helper and
 * compare with a literal. A changed expectation here means that existing hashes and signatures
 * would no longer match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velmora/vrim_envelope/canonical.hpp"

using namespace velmora::vrim_envelope;

namespace {
// Uses EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
// after a failure the partial text is still returned and compared.
std::string canon(const Value& v) {
  std::string out;
  auto r = canonical::write_canonical(v, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return out;
}
}  // namespace

// Covers both sides of each switch in layout: 1e15 and 1e16, 1e-5 and 0.000001.
// 18446744073709551615 is the largest unsigned 64-bit integer and stays exact; one more is read as
// a double and comes out as 1.8446744073709552e+19.
TEST(CanonicalJson, NumbersAsRead) {
  struct Case { const char* json; const char* canonical; };
  const Case cases[] = {
      {"10", "10"}, {"-3", "-3"}, {"0", "0"}, {"0.5", "0.5"}, {"1.0", "1.0"}, {"1e2", "100.0"},
      {"1e16", "1e+16"}, {"0.000001", "1e-6"}, {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"}, {"0.0", "0.0"}, {"-0.0", "-0"},
      {"1e15", "1000000000000000.0"}, {"1e-5", "0.00001"}, {"1.5e-7", "1.5e-7"}, {"2.5e20", "2.5e+20"},
      {"123.456", "123.456"}, {"0.1", "0.1"}, {"-1.25", "-1.25"}, {"123456789012345680000", "1.2345678901234568e+20"},
      {"5e-324", "5e-324"}, {"1.7976931348623157e308", "1.7976931348623157e+308"}, {"9999999999999998.0", "9999999999999998.0"},
      {"18446744073709551616", "1.8446744073709552e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(Value::parse(c.json)), c.canonical) << c.json;
  // Built directly from a double, so the sign of zero is tested without the parser.
  EXPECT_EQ(canon(Value(-0.0)), "-0");
}

TEST(CanonicalJson, NonFiniteFloatsFail) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Value nested = Value::object();
    // The bad number sits inside an array inside an object, so the error has to travel up through
    // both.
    nested["a"] = Value::array({1, d});
    auto r = canonical::write_canonical(nested, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "canonicalization error: non-finite number");
    EXPECT_FALSE(canonical::payload_hash(nested));
  }
}

TEST(CanonicalJson, Strings) {
  struct Case { std::string text; std::string canonical; };
  const Case cases[] = {
      {"\t", R"("\t")"}, {"\b\f\n\r", R"("\b\f\n\r")"}, {"\x0b", R"("\u000b")"}, {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", R"("\u007f")"}, {"\xc2\x85", R"("\u0085")"}, {"\xc2\x80\xc2\x9f", R"("\u0080\u009f")"},
      {"\xc2\xa0", "\"\xc2\xa0\""},  // U+00A0 stays
      {"/", R"("/")"}, {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80", "\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x98\x80\""},
      {"\"q\" \\", R"("\"q\" \\")"}, {"", R"("")"},
  };
  // Each text goes through the string writer directly and again as a JSON value; both routes must
  // agree.
  for (const auto& c : cases) {
    std::string out;
    canonical::write_string(c.text, out);
    EXPECT_EQ(out, c.canonical);
    EXPECT_EQ(canon(Value(c.text)), c.canonical);
  }
}

TEST(CanonicalJson, ObjectsSortByNameBytesAtEveryDepth) {
  EXPECT_EQ(canon(Value::parse(R"({"b":1,"a":[true,null,"x"]})")), R"({"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(canon(Value::parse(R"({"aa":1,"a":2,"B":3})")), R"({"B":3,"a":2,"aa":1})");
  // Non-ASCII names sort by their UTF-8 bytes, after every ASCII name.
  EXPECT_EQ(canon(Value::parse(R"({"é":1,"z":2,"Z":3})")), "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(canon(Value::parse(R"({"o":{"y":[{"d":1,"c":2}],"x":{}},"n":[]})")),
            R"({"n":[],"o":{"x":{},"y":[{"c":2,"d":1}]}})");
  // Names are escaped by the same rules as string values.
  EXPECT_EQ(canon(Value::parse(R"({"k\u0007":"\u0085"})")), R"({"k\u0007":"\u0085"})");
}

TEST(CanonicalJson, PayloadHashIgnoresMemberOrderAndFormatting) {
  const auto a = canonical::payload_hash(Value::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"n":1})"));
  const auto b = canonical::payload_hash(Value::parse("{ \"n\" : 1 ,\n \"messages\":[{\"content\":\"hi\",\"role\":\"user\"}],\"model\":\"m\"}"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 43u);
  // A changed value must change the hash, which a hash that ignored its input would not do.
  EXPECT_NE(*a, *canonical::payload_hash(Value::parse(R"({"model":"m","messages":[],"n":1})")));
  // SHA-256 of the four bytes "null".
  EXPECT_EQ(*canonical::payload_hash(Value()), "dCNOmK_nSY-12vHzasLXiswzlGT5UHA7jAGYkvmCuQs");
}

TEST(CanonicalJson, NestingPastTheLimitFailsInsteadOfOverflowing) {
  // `depth` arrays and objects, alternating: [{"k":[{"k":...}]}]
  auto deep = [](size_t depth) {
    // Built with a loop and a moving pointer, so that a depth of 100000 costs no recursion here. A
    // depth of 3 gives [{"k":[]}].
    Value v = Value::array();
    Value* inner = &v;
    for (size_t i = 1; i < depth; ++i) {
      if (inner->is_array()) {
        inner->push_back(Value::object());
        inner = &inner->back();
      } else {
        inner = &(*inner)["k"];
        *inner = Value::array();
      }
    }
    return v;
  };
  std::string out;
  // 512 nested containers have depths 0 to 511 and pass; the 513th would sit at depth 512 and is
  // refused.
  EXPECT_TRUE(canonical::write_canonical(deep(512), out));
  EXPECT_EQ(out.substr(0, 9), R"([{"k":[{")");
  for (size_t depth : {size_t{513}, size_t{100000}}) {
    out.clear();
    auto r = canonical::write_canonical(deep(depth), out);
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().to_string(), "canonicalization error: recursion limit exceeded");
    EXPECT_FALSE(canonical::payload_hash(deep(depth)));
  }
}
