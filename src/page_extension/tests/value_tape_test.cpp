// Value tapes as the program writes them and the extension reads them: every item handed over
// once, in order, whether the tape comes whole, cut after any byte or a byte at a time; tapes that
// are not well formed are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "value_tape.hpp"

namespace tape = velmora::page::tape;

namespace {

// The items as text, one word each: z t f d:<n> s:<text> k:<key> a<count> o<count>.
struct Words {
  // Words gather over successive reads into the same object, so an item handed over twice or left
  // out shows up in the comparison.
  std::vector<std::string> words;
  void null() { words.push_back("z"); }
  void boolean(bool b) { words.push_back(b ? "t" : "f"); }
  void number(double d) {
    char b[40];
    // %g keeps six significant digits, so numbers that differ only beyond those would look the
    // same here.
    std::snprintf(b, sizeof b, "d:%g", d);  // -0 shows as "-0"
    words.push_back(b);
  }
  void string(const unsigned char* p, size_t n, bool key) {
    // The text is copied by its length, so a NUL inside it is kept.
    words.push_back((key ? "k:" : "s:") + std::string(reinterpret_cast<const char*>(p), n));
  }
  void array(uint32_t n) { words.push_back("a" + std::to_string(n)); }
  void object(uint32_t n) { words.push_back("o" + std::to_string(n)); }
};

// A string item may itself hold a space, so the joined text can hide where words part; the checks
// on cut tapes compare the word lists instead.
std::string joined(const std::vector<std::string>& w) {
  std::string out;
  for (const auto& s : w) out += (out.empty() ? "" : " ") + s;
  return out;
}

struct Case {
  const char* name;
  std::function<void(std::string&)> write;
  // Null where the expected text holds a NUL, which a C string cannot carry; the test then
  // compares with a word list of its own.
  const char* items;
};

const std::vector<Case>& cases() {
  using namespace tape;
  static const std::vector<Case> all = {
      {"a string", [](std::string& t) { put_string(t, "h\xc3\xa9llo \xf0\x9f\xa7\xad"); }, "s:h\xc3\xa9llo \xf0\x9f\xa7\xad"},
      {"a string holding NUL", [](std::string& t) { put_string(t, std::string("a\0b", 3)); }, nullptr},
      {"scalars in a list",
       [](std::string& t) {
         // The count comes first and nothing marks the end of a list, so it must match the five
         // values put after it.
         put_array(t, 5);
         put_null(t);
         put_bool(t, true);
         put_bool(t, false);
         put_number(t, -0.0);
         put_number(t, 1e308);
       },
       "a5 z t f d:-0 d:1e+308"},
      {"empty containers", [](std::string& t) {
         // An object's count is of members, each a key followed by its value: two here, for four
         // items.
         put_object(t, 2);
         put_key(t, "list");
         put_array(t, 0);
         put_key(t, "map");
         put_object(t, 0);
       }, "o2 k:list a0 k:map o0"},
      {"several levels closing at once, then a member",
       [](std::string& t) {
         put_object(t, 2);
         put_key(t, "a");
         put_array(t, 1);
         put_object(t, 1);
         put_key(t, "b");
         put_array(t, 1);
         // This string fills the inner list, its object and the outer list all at once, so the
         // reader must climb back three levels to expect the next key.
         put_string(t, "deep");
         put_key(t, "after");
         put_number(t, 2);
       },
       "o2 k:a a1 o1 k:b a1 s:deep k:after d:2"},
      {"a reply's opening", [](std::string& t) {
         // The opening already holds the outer object's count, its first member and the second
         // one's key, so exactly one value must follow.
         t.append(kReplyOpening);
         put_array(t, 1);
         // Three members come from the loop and the fourth is the timestamp.
         put_object(t, 4);
         for (const char* k : {"id", "role", "content"}) {
           put_key(t, k);
           put_string(t, k);
         }
         put_key(t, "timestamp");
         put_number(t, 1700000000000);
       }, "o2 k:ok t k:value a1 o4 k:id s:id k:role s:role k:content s:content k:timestamp d:1.7e+12"},
  };
  return all;
}

TEST(ValueTape, EveryItemOnceInOrderWholeCutAnywhereAndByteByByte) {
  for (const Case& c : cases()) {
    std::string bytes;
    c.write(bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    Words whole;
    tape::Reader r;
    ASSERT_TRUE(r.read(data, bytes.size(), whole)) << c.name;
    EXPECT_TRUE(r.done()) << c.name;
    if (c.items) EXPECT_EQ(joined(whole.words), c.items) << c.name;
    else EXPECT_EQ(whole.words, std::vector<std::string>{"s:" + std::string("a\0b", 3)}) << c.name;
    // The cut stops short of the full length, because every proper prefix must be accepted yet not
    // done; at the full length done would be true.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      Words parts;
      tape::Reader cut_reader;
      ASSERT_TRUE(cut_reader.read(data, cut, parts)) << c.name << " cut at " << cut;
      EXPECT_FALSE(cut_reader.done()) << c.name << " cut at " << cut;
      // The second read passes the tape from its start again with the total length so far, not
      // just the new bytes; the reader remembers where it stopped.
      ASSERT_TRUE(cut_reader.read(data, bytes.size(), parts)) << c.name << " cut at " << cut;
      EXPECT_TRUE(cut_reader.done()) << c.name;
      EXPECT_EQ(parts.words, whole.words) << c.name << " cut at " << cut;
    }
    Words bytewise;
    tape::Reader one;
    for (size_t n = 1; n <= bytes.size(); ++n) ASSERT_TRUE(one.read(data, n, bytewise)) << c.name;
    EXPECT_EQ(bytewise.words, whole.words) << c.name;
  }
}

TEST(ValueTape, TapesThatAreNotWellFormedAreRefused) {
  using namespace tape;
  std::string deep;
  // The <= makes one list more than kMostDepth, while the loop for at_limit makes exactly that
  // many, so the two rows stand on either side of the limit.
  for (size_t i = 0; i <= kMostDepth; ++i) put_array(deep, 1);
  // The innermost list gets its value, so the tape is complete and only its depth can have it
  // refused.
  put_null(deep);
  std::string at_limit;
  for (size_t i = 0; i < kMostDepth; ++i) put_array(at_limit, 1);
  put_null(at_limit);
  std::string proto;
  put_object(proto, 1);
  put_key(proto, "__proto__");
  put_null(proto);
  std::string after;
  // One null is already a whole value, which makes the second one surplus.
  put_null(after);
  put_null(after);
  // The list row gives its length because its count holds NUL bytes, at which a plain literal
  // would end.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } rows[] = {
      {"an unknown tag", "x", false},
      {"an unknown tag inside a list", std::string("a\x01\0\0\0?", 6), false},
      {"the key __proto__", proto, false},
      {"bytes after the value", after, false},
      {"nesting deeper than the limit", deep, false},
      {"nesting at the limit", at_limit, true},
  };
  for (const auto& row : rows) {
    Words w;
    Reader r;
    // Acceptance needs both: read can succeed on a tape that is merely unfinished, and done tells
    // whether the value is whole.
    const bool ok = r.read(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size(), w);
    EXPECT_EQ(ok && r.done(), row.accepted) << row.name;
  }
}

}  // namespace
