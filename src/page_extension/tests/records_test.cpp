// The channel's records and the replies' framing as the extension reads them, without WebKit:
// whether the bytes come whole, cut after any byte or a byte at a time, the page gets the same
// records and texts; chunk texts join only within one body; lengths are followed as written
// (a record is never read past its length, nor cut short of it); kinds the extension does not
// know pass as they are; a tape that is not one whole value is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "record_head.hpp"
#include "record_parser.hpp"
#include "reply_framing.hpp"
#include "value_tape.hpp"

namespace page = velmora::page;
namespace tape = velmora::page::tape;

namespace {

const std::string kA(32, 'a');
const std::string kB(32, 'b');

// A record: the kind, the length (the payload's unless given), the token, the payload.
std::string record(char kind, const std::string& token, const std::string& payload, int64_t length = -1) {
  std::string r(1, kind);
  const auto n = static_cast<uint32_t>(length < 0 ? payload.size() : static_cast<size_t>(length));
  tape::put_u32(r, n);
  return r + token + payload;
}

std::string utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What the page gets, one item per record: "<kind> <token's first letter> <payload or text>",
// a record still short of its length marked "(length N)". Text records take the next text.
struct Item {
  char kind;
  char token;
  std::string body;
  size_t length;
  bool operator==(const Item&) const = default;
};

void PrintTo(const Item& i, std::ostream* os) {
  *os << i.kind << ' ' << i.token << " \"" << i.body << "\" (length " << i.length << ")";
}

void items_of(const std::string& bytes, const std::vector<std::u16string>& texts, std::vector<Item>& out) {
  size_t at = 0, text = 0;
  while (at + page::kRecordHead <= bytes.size()) {
    page::RecordHead head;
    head.take(reinterpret_cast<const unsigned char*>(bytes.data() + at), page::kRecordHead);
    at += page::kRecordHead;
    Item item{head.kind(), head.token()[0], {}, head.length()};
    if (head.kind() == 'T') {
      EXPECT_EQ(head.length(), 0u);
      EXPECT_LT(text, texts.size());
      if (text < texts.size()) item.body = utf8(texts[text++]);
    } else {
      const size_t n = std::min(head.length(), bytes.size() - at);
      item.body = bytes.substr(at, n);
      at += n;
    }
    out.push_back(item);
  }
  EXPECT_EQ(at, bytes.size()) << "a record's head was handed over cut";
  EXPECT_EQ(text, texts.size()) << "a text without its record";
}

// Parses `input` in the pieces the cuts make, each read a batch of its own (whose texts' buffers
// go back to the parser, as the reader thread gives them back).
std::vector<Item> parse(const std::string& input, const std::vector<size_t>& cuts = {}) {
  page::RecordParser parser;
  std::vector<Item> out;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  // The page reads the batches' bytes as one stream, their texts in order.
  std::string stream;
  std::vector<std::u16string> all_texts;
  for (size_t end : ends) {
    std::string bytes;
    std::vector<std::u16string> texts;
    parser.parse(reinterpret_cast<const unsigned char*>(input.data() + from), end - from, bytes, texts);
    stream += bytes;
    for (auto& t : texts) {
      all_texts.push_back(t);
      parser.recycle(std::move(t));
    }
    from = end;
  }
  items_of(stream, all_texts, out);
  return out;
}

// A text record cut between two reads comes as two: one body's consecutive texts joined, to
// compare what any cuts give.
std::vector<Item> joined(std::vector<Item> items) {
  std::vector<Item> out;
  for (auto& i : items) {
    if (!out.empty() && i.kind == 'T' && out.back().kind == 'T' && out.back().token == i.token)
      out.back().body += i.body;
    else
      out.push_back(std::move(i));
  }
  return out;
}

struct RecordCase {
  const char* name;
  std::string input;
  std::vector<Item> page;
};

const std::string kReplacement = "\xef\xbf\xbd";

std::vector<RecordCase> record_cases() {
  return {
      {"a chunk's text is decoded", record('C', kA, "h\xc3\xa9llo \xf0\x9f\xa7\xad"),
       {{'T', 'a', "h\xc3\xa9llo \xf0\x9f\xa7\xad", 0}}},
      {"one body's consecutive chunks are one text", record('C', kA, "ab") + record('C', kA, "c\xc3\xa9"),
       {{'T', 'a', "abc\xc3\xa9", 0}}},
      {"a chunk with a token of another body starts a text of its own",
       record('C', kA, "ab") + record('C', kB, "cd") + record('C', kA, "ef"),
       {{'T', 'a', "ab", 0}, {'T', 'b', "cd", 0}, {'T', 'a', "ef", 0}}},
      {"a record of another kind between two chunks parts their texts",
       record('C', kA, "ab") + record('J', kA, "{\"x\":1}") + record('C', kA, "cd"),
       {{'T', 'a', "ab", 0}, {'J', 'a', "{\"x\":1}", 7}, {'T', 'a', "cd", 0}}},
      {"a character cut by its record's end is replaced, not carried into the next",
       record('C', kA, "x\xc3") + record('C', kA, "\xa9y"), {{'T', 'a', "x" + kReplacement + kReplacement + "y", 0}}},
      {"invalid bytes in a chunk become replacement characters", record('C', kA, "a\xff\xed\xa0\x80"),
       {{'T', 'a', "a" + kReplacement + kReplacement + kReplacement + kReplacement, 0}}},
      {"an empty chunk is an empty text", record('C', kA, ""), {{'T', 'a', "", 0}}},
      {"JSON, answer and end records pass as they are",
       record('J', kA, "{}") + record('A', kB, "{\"ok\":1}") + record('E', kA, ""),
       {{'J', 'a', "{}", 2}, {'A', 'b', "{\"ok\":1}", 8}, {'E', 'a', "", 0}}},
      {"records of unknown kinds pass as they are, payload and all",
       record('X', kA, "C\x05zz") + record('\0', kB, "") + record('C', kB, "t"),
       {{'X', 'a', "C\x05zz", 4}, {'\0', 'b', "", 0}, {'T', 'b', "t", 0}}},
      {"a chunk's payload that looks like records is text", record('C', kA, record('J', kB, "{}")),
       {{'T', 'a', record('J', kB, "{}"), 0}}},
      // Lengths are the framing: a wrong one is followed as written.
      {"a length past the bytes that came: the record waits for the rest", record('J', kA, "{\"x\"", 9),
       {{'J', 'a', "{\"x\"", 9}}},
      {"a length longer than the record: the next record's bytes are its payload",
       record('J', kA, "{}", 2 + 37) + record('C', kB, "hi") + record('E', kA, ""),
       {{'J', 'a', "{}" + record('C', kB, "", 2), 39}, {'h', '\0', "aa", 0x4569}}},
      {"a chunk claiming 4 GiB decodes what came and waits (nothing of that size is made)",
       record('C', kA, "hello", 0xFFFFFFFFll), {{'T', 'a', "hello", 0}}},
      {"a length that cuts a chunk's character: the rest is the next record's head",
       record('C', kA, "\xc3\xa9", 1) + std::string(page::kRecordHead - 1, 'J'),
       {{'T', 'a', kReplacement, 0}, {'\xa9', 'J', "", 0x4a4a4a4a}}},
  };
}

TEST(ChannelRecords, ThePageGetsTheRecordsAndTextsOfEachCase) {
  for (const auto& c : record_cases()) EXPECT_EQ(parse(c.input), c.page) << c.name;
}

TEST(ChannelRecords, RecordsCutAtEveryByteGiveTheSameRecordsAndTexts) {
  for (const auto& c : record_cases()) {
    const auto whole = joined(parse(c.input));
    for (size_t cut = 0; cut <= c.input.size(); ++cut)
      ASSERT_EQ(joined(parse(c.input, {cut})), whole) << c.name << ", cut after byte " << cut;
    std::vector<size_t> each;
    for (size_t i = 1; i < c.input.size(); ++i) each.push_back(i);
    EXPECT_EQ(joined(parse(c.input, each)), whole) << c.name << ", a byte at a time";
  }
}

TEST(ChannelRecords, ATextRecordIsNeverJoinedAcrossReads) {
  // The page's texts of one read are its own: the next read's text of the same body is a new record.
  const std::string input = record('C', kA, "ab") + record('C', kA, "cd");
  const size_t second = page::kRecordHead + 2;
  EXPECT_EQ(parse(input, {second}), (std::vector<Item>{{'T', 'a', "ab", 0}, {'T', 'a', "cd", 0}}));
  EXPECT_EQ(parse(input, {second + 1}), (std::vector<Item>{{'T', 'a', "ab", 0}, {'T', 'a', "cd", 0}}));
  EXPECT_EQ(parse(input), (std::vector<Item>{{'T', 'a', "abcd", 0}}));
}

TEST(ChannelRecords, AReadsTextBufferServesTheNextReadOnlyWhenSmall) {
  // As the channel's reader does: a read parsed, its texts made strings and given back, then the
  // next read. A large read's buffer is not kept for the small texts after it.
  struct Case {
    const char* name;
    size_t characters;
    bool kept;
  };
  const Case cases[] = {
      {"a small text's buffer is the next text's", 4096, true},
      {"a text of a full read gives its buffer back", 1u << 20, false},
  };
  for (const auto& c : cases) {
    page::RecordParser parser;
    std::string bytes;
    std::vector<std::u16string> texts;
    const std::string first = record('C', kA, std::string(c.characters, 'x'));
    parser.parse(reinterpret_cast<const unsigned char*>(first.data()), first.size(), bytes, texts);
    ASSERT_EQ(texts.size(), 1u) << c.name;
    ASSERT_EQ(texts[0].size(), c.characters) << c.name;
    const char16_t* buffer = texts[0].data();
    for (auto& t : texts) parser.recycle(std::move(t));
    bytes.clear();
    texts.clear();
    const std::string next = record('C', kB, "yz");
    parser.parse(reinterpret_cast<const unsigned char*>(next.data()), next.size(), bytes, texts);
    ASSERT_EQ(texts.size(), 1u) << c.name;
    EXPECT_EQ(texts[0], u"yz") << c.name;
    EXPECT_EQ(texts[0].data() == buffer, c.kept) << c.name;
    EXPECT_LE(texts[0].capacity(), page::RecordParser::kSpareCharacters) << c.name;
  }
}

// ---- Replies

// A reply as the page gets it: a tape's steps ("<tag><number>", "@<key>" inside an object), its
// strings and keys, and whether it was one whole value; JSON text as it came.
struct Reply {
  bool tape;
  char token;
  std::string json;
  std::string steps;
  std::vector<std::string> strings;
  std::string keys;
  bool readable;
  bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
  *os << (r.tape ? "tape " : "json ") << r.token << " [" << r.json << "] steps [" << r.steps << "] strings [";
  for (const auto& s : r.strings) *os << s << ";";
  *os << "] keys [" << r.keys << "] " << (r.readable ? "readable" : "refused");
}

// Reads replies from `stream` as the replies' thread does (the head, then the payload into one
// buffer of its length), each read taking at most what is left of its piece. A stream that ends
// inside a reply ends there.
std::vector<Reply> read_replies(const std::string& stream, const std::vector<size_t>& cuts = {}) {
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  size_t at = 0, piece = 0;
  auto read_some = [&](void* into, size_t n) -> size_t {
    while (piece < ends.size() && ends[piece] <= at) ++piece;
    if (piece == ends.size()) return 0;
    const size_t got = std::min(n, ends[piece] - at);
    std::memcpy(into, stream.data() + at, got);
    at += got;
    return got;
  };
  std::vector<Reply> out;
  for (;;) {
    page::RecordHead head;
    while (!head.whole()) {
      const size_t n = read_some(head.rest(), head.missing());
      if (n == 0) return out;
      head.added(n);
    }
    std::vector<unsigned char> buffer(head.length() + 1);
    page::TapeSteps steps;
    page::ReplyFrame frame(head, buffer.data(), steps);
    std::vector<page::Span> spans;
    size_t got = 0;
    while (got < frame.length()) {
      const size_t n = read_some(buffer.data() + got, frame.length() - got);
      if (n == 0) return out;
      got += n;
      if (!frame.tape() || frame.refused()) continue;
      frame.arrived(got);
      spans.insert(spans.end(), frame.spans().begin(), frame.spans().end());
      frame.spans().clear();
    }
    Reply r{frame.tape(), frame.token()[0], {}, {}, {}, {}, frame.readable()};
    if (!frame.tape()) r.json.assign(reinterpret_cast<const char*>(buffer.data()), frame.length());
    for (size_t i = 0; i + 3 < steps.steps.size(); i += 4) {
      if (!r.steps.empty()) r.steps += ' ';
      r.steps += static_cast<char>(steps.steps[i]) + std::to_string(steps.steps[i + 1]);
      if (steps.steps[i + 3]) r.steps += "@" + std::to_string(steps.steps[i + 3]);
    }
    for (auto [from, n] : spans) r.strings.emplace_back(reinterpret_cast<const char*>(buffer.data() + from), n);
    r.keys = utf8(steps.keys);
    for (size_t i = 0; i < steps.key_ends.size(); ++i) r.keys.insert(steps.key_ends[i] + i, "|");
    out.push_back(std::move(r));
  }
}

// A success reply's tape: {"ok": true, "value": <value>}.
std::string success(void (*value)(std::string&)) {
  std::string t(tape::kReplyOpening);
  value(t);
  return t;
}

struct ReplyCase {
  const char* name;
  std::string stream;
  std::vector<Reply> page;
};

std::vector<ReplyCase> reply_cases() {
  const std::string list = success([](std::string& t) {
    tape::put_array(t, 2);
    tape::put_object(t, 2);
    tape::put_key(t, "name");
    tape::put_string(t, "caf\xc3\xa9");
    tape::put_key(t, "size");
    tape::put_number(t, 2.5);
    tape::put_object(t, 1);
    tape::put_key(t, "name");
    tape::put_string(t, "");
  });
  const Reply list_reply{true, 'a', "", "o2 t0@1 a2@2 o2 s0@3 d0@4 o1 s1@3", {"caf\xc3\xa9", ""}, "ok|value|name|size|", true};
  const std::string short_tape = success([](std::string& t) { tape::put_string(t, "abc"); });
  return {
      {"a JSON reply is read whole, as it came", record('R', kA, "{\"ok\":true,\"value\":[1]}"),
       {{false, 'a', "{\"ok\":true,\"value\":[1]}", "", {}, "", false}}},
      {"a tape reply becomes its steps, strings and keys", record('V', kA, list), {list_reply}},
      {"a reply of an unknown kind is read as JSON text", record('Q', kA, list),
       {{false, 'a', list, "", {}, "", false}}},
      {"two replies keep to their own tokens, strings and keys",
       record('V', kA, list) + record('V', kB, short_tape) + record('R', kA, "{}"),
       {list_reply, {true, 'b', "", "o2 t0@1 s0@2", {"abc"}, "ok|value|", true}, {false, 'a', "{}", "", {}, "", false}}},
      {"a tape whose length ends before its value is refused",
       record('V', kA, short_tape.substr(0, short_tape.size() - 1)) + record('R', kB, "{}"),
       {{true, 'a', "", "o2 t0@1", {}, "ok|value|", false}, {false, 'b', "{}", "", {}, "", false}}},
      {"a tape with bytes after its value is refused", record('V', kA, short_tape + "z"),
       {{true, 'a', "", "o2 t0@1 s0@2", {"abc"}, "ok|value|", false}}},
      {"a tape with an unknown tag is refused", record('V', kA, std::string(tape::kReplyOpening) + "q"),
       {{true, 'a', "", "o2 t0@1", {}, "ok|value|", false}}},
      {"a tape with the key __proto__ is refused",
       record('V', kA, success([](std::string& t) {
                tape::put_object(t, 1);
                tape::put_key(t, "__proto__");
                tape::put_null(t);
              })),
       {{true, 'a', "", "o2 t0@1 o1@2", {}, "ok|value|", false}}},
      {"an empty tape is refused", record('V', kA, ""), {{true, 'a', "", "", {}, "", false}}},
      {"a stream that ends inside a reply's payload gives no reply", record('R', kA, "{}", 3), {}},
      {"a stream that ends inside a head gives no reply", record('R', kA, "{}").substr(0, 20), {}},
  };
}

TEST(ReplyFraming, ThePageGetsTheRepliesOfEachCase) {
  for (const auto& c : reply_cases()) EXPECT_EQ(read_replies(c.stream), c.page) << c.name;
}

TEST(ReplyFraming, RepliesCutAtEveryByteGiveTheSameReplies) {
  for (const auto& c : reply_cases()) {
    for (size_t cut = 0; cut <= c.stream.size(); ++cut)
      ASSERT_EQ(read_replies(c.stream, {cut}), c.page) << c.name << ", cut after byte " << cut;
    std::vector<size_t> each;
    for (size_t i = 1; i < c.stream.size(); ++i) each.push_back(i);
    EXPECT_EQ(read_replies(c.stream, each), c.page) << c.name << ", a byte at a time";
  }
}

}  // namespace
