/*
 * Fixes the transcript format from both sides: the exact bytes the writer gives, and what the
 * readers make of its output, of files edited by hand and of broken ones. Most tests render a
 * front matter and messages, parse the text and compare, often rendering once more to see that the
 * bytes settle. Where two readers exist they are checked against each other: the quick front
 * matter reader against the YAML parser, and the in-place reader against the whole-file one. One
 * test runs python3 with its yaml module and uses a file in /tmp, so it needs both.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "harness/tape_json.hpp"
#include "markdown_chat/transcript.hpp"
#include "velmora/core/text.hpp"

using namespace velmora::markdown_chat;

namespace {

// Both ids also stand spelled out in raw transcripts below, so a change here has to be made there
// too.
const char* kId1 = "0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c";
const char* kId2 = "1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d";

// The optional fields are left unset, so a test that needs one sets it itself. The fixed id and
// times also appear in the expected texts of the writer tests.
ChatFrontmatter front(std::string title = "New chat") {
  ChatFrontmatter f;
  f.chat_id = "6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b";
  f.title = std::move(title);
  f.created_at = "2025-03-14T09:26:53.589Z";
  f.updated_at = "2025-03-14T09:30:00.000Z";
  return f;
}

// This text follows the front matter in every rendered file, even one without messages. The bytes
// c2 b7 are the middle dot in UTF-8.
const std::string kHeader =
    "# Velmora conversation\n\nEach message uses `## role \xc2\xb7 message-id \xc2\xb7 ISO-8601`, then a tilde fence "
    "with the raw text.\n\n";

}  // namespace

// The optional fields are set in a different order from the one expected, since the writer has its
// own fixed key order. A change in order, spacing or quoting fails here.
TEST(TranscriptWriter, ByteExactFile) {
  ChatFrontmatter f = front("Trip plan");
  f.search_enabled = false;
  f.category_path = std::vector<std::string>{"Work", "Q3 Planning"};
  f.category_path_manual = true;
  f.category_auto_at_user_turns = 4;
  f.schedule_hub = true;
  f.search_experience = "research";
  // 1741944413589 is 2025-03-14T09:26:53.589Z in milliseconds. The second time is a whole second,
  // and its heading must still show .000.
  std::vector<ChatMessage> msgs{{kId1, "user", "Hello", 1741944413589}, {kId2, "assistant", "", 1741944414000}};
  // The empty message still has a blank line between its fences, which keeps the opening and
  // closing fence on lines of their own with content between.
  std::string expected =
      "---\n"
      "chatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\n"
      "title: Trip plan\n"
      "createdAt: 2025-03-14T09:26:53.589Z\n"
      "updatedAt: 2025-03-14T09:30:00.000Z\n"
      "searchExperience: research\n"
      "searchEnabled: false\n"
      "categoryPath:\n"
      "- Work\n"
      "- Q3 Planning\n"
      "categoryPathManual: true\n"
      "categoryAutoAtUserTurns: 4\n"
      "scheduleHub: true\n"
      "---\n"
      "\n" +
      kHeader +
      "## user \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c \xc2\xb7 2025-03-14T09:26:53.589Z\n"
      "\n~~~\nHello\n~~~\n\n"
      "## assistant \xc2\xb7 1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d \xc2\xb7 2025-03-14T09:26:54.000Z\n"
      "\n~~~\n\n~~~\n\n";
  EXPECT_EQ(render_chat_markdown(f, msgs), expected);
  // Counted in bytes, so each middle dot adds two.
  EXPECT_EQ(kHeader.size(), 24u + 94u);

  // An empty category path is written as [], while fields that are unset leave no line at all, so
  // the two states stay apart in the file.
  ChatFrontmatter bare = front();
  bare.category_path = std::vector<std::string>{};
  EXPECT_EQ(render_chat_markdown(bare, {}),
            "---\nchatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\ntitle: New chat\ncreatedAt: 2025-03-14T09:26:53.589Z\n"
            "updatedAt: 2025-03-14T09:30:00.000Z\ncategoryPath: []\n---\n\n" +
                kHeader);
}

TEST(TranscriptWriter, FenceChoice) {
  // A fence is ruled out if the content has a line of exactly that many tildes, or if the content,
  // after leading blanks, starts with at least that many. So four tildes at the start rule out
  // both three and four and give five, while a lone four-tilde line further in leaves three free.
  struct Case { std::string content; std::string fence; };
  const Case cases[] = {
      {"plain", "~~~"},
      {"", "~~~"},
      {"code:\n~~~\nx\n~~~", "~~~~"},          // ends with a three-tilde line
      {"~~~python\nx", "~~~~"},                 // starts with three tildes
      {"  \n ~~~~ text", "~~~~~"},              // starts (after blanks) with four tildes
      {"a\n~~~~\nb", "~~~"},                    // a four-tilde line alone does not close ~~~
      {"a\n~~~\nb\n~~~~\nc", "~~~~~"},
      {"inline ~~~ tildes", "~~~"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_fence(c.content), c.fence) << c.content;
  // A content that refuses every fence up to 40 tildes gets a longer one, never a broken one.
  std::string hostile = "x";
  // Puts in lines of 3 to 45 tildes, which leaves 46 as the shortest length not taken.
  for (int n = 3; n <= 45; ++n) hostile += "\n" + std::string(n, '~') + "\n";
  EXPECT_EQ(choose_fence(hostile), std::string(46, '~'));
}

TEST(TranscriptRoundTrip, AwkwardContentsAndTitlesAreAFixedPoint) {
  // Contents chosen to look like the format itself: bare fences, a complete message with its
  // heading, front matter lines, CRLF line ends and a byte-order mark. Each has to come back as
  // plain text.
  const std::vector<std::string> contents = {
      "",
      "simple",
      "~~~",
      "~~~~ starts with four",
      "ends with a fence\n~~~",
      "inner\n~~~\nfence\n~~~~\nlonger",
      "## user \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c \xc2\xb7 2025-03-14T09:26:53.589Z\n\n~~~\nfake\n~~~",
      "---\nnot front matter\n---",
      "windows\r\nline\r\nends",
      "\xef\xbb\xbf" "bom inside",
      "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x8e\x89 emoji",
      std::string(41, '~') + "\n" + std::string(40, '~'),
  };
  // Titles that YAML could read as something else, such as true and 12, or that lose characters
  // unless quoted, such as the padded one and the one with a line break.
  const std::vector<std::string> titles = {"New chat", "", " padded ", "a: b #c", "true", "12", "line\nbreak",
                                           "\xe6\x97\x85\xe8\xa1\x8c \xf0\x9f\x97\xba", "tab\tin", "'q'", "\\back"};
  for (const auto& title : titles) {
    ChatFrontmatter f = front(title);
    // Using the title as a list item as well tests the same text in both places where the writer
    // puts free text.
    f.category_path = std::vector<std::string>{title, "x"};
    std::vector<ChatMessage> msgs;
    int64_t t = 1741944413589;
    for (const auto& c : contents) {
      // The reader trims contents, so they are trimmed here first; otherwise the comparison with
      // the parsed messages could fail for that reason alone.
      msgs.push_back({kId1, "user", std::string(velmora::core::trim_unicode(c)), t});
      // The reader sorts by time, so rising times keep the messages in the order of the list. They
      // share one id, which shows that a repeated id drops nothing.
      t += 1000;
    }
    std::string text = render_chat_markdown(f, msgs);
    auto parsed = parse_chat_markdown(text);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
    EXPECT_EQ(parsed->front, f) << title;
    EXPECT_EQ(parsed->messages, msgs) << title;
    // Beyond equal records, the second rendering must give the same bytes, so opening and saving a
    // chat leaves its file unchanged.
    EXPECT_EQ(render_chat_markdown(parsed->front, parsed->messages), text) << title;
  }
}

TEST(TranscriptReader, NormalisesTimesKeysAndContent) {
  // One file with many departures from the written form: two byte-order marks, snake_case keys,
  // null values, an unknown key and stray text. The tool heading has a role that is not read, and
  // the next one an id of 35 characters, so both are passed over. An id of 36 hyphens is accepted.
  // The last message has no blank line before its fence and no line feed after it.
  std::string text =
      "\xef\xbb\xbf\xef\xbb\xbf---\n"
      "chat_id: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\n"
      "title: Hi\n"
      "created_at: 2025-03-14T09:26:53.589Z\n"
      "updated_at: yesterday\n"
      "searchExperience: ~\n"
      "category_path_manual:\n"
      "unknownKey: [1, 2]\n"
      "---\n"
      "some text the reader ignores\n"
      "## tool \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c \xc2\xb7 2025-03-14T09:26:53.589Z\n\n~~~\nignored\n~~~\n"
      "## user \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6 \xc2\xb7 2025-03-14T09:26:53.589Z\n\n~~~\nshort id\n~~~\n"
      "## assistant \xc2\xb7 1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d \xc2\xb7 2025-03-14T11:26:55.5891+02:00\n\n"
      "~~~~\n  later, written first  \n~~~~\n"
      "## user \xc2\xb7 0B7C6A6E-1F7E-4C3E-9A55-3D1E2F4A5B6C \xc2\xb7 2025-03-14T09:26:54Z\n\n\n~~~\n\n  early\n\n~~~\n"
      "## system \xc2\xb7 ------------------------------------ \xc2\xb7 2025-03-14T09:26:54Z\n~~~\nsame time\n~~~";
  auto t = parse_chat_markdown(text);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->front.chat_id, "6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b");
  // The front matter times are kept as text, so a value that is no time survives reading and
  // writing.
  EXPECT_EQ(t->front.updated_at, "yesterday");
  EXPECT_FALSE(t->front.search_experience);
  EXPECT_FALSE(t->front.category_path_manual);
  ASSERT_EQ(t->messages.size(), 3u);
  // Sorted by time, the user message from later in the file comes first. Its id keeps its
  // capitals, and the system message with the same time stays behind it, as in the file.
  EXPECT_EQ(t->messages[0], (ChatMessage{"0B7C6A6E-1F7E-4C3E-9A55-3D1E2F4A5B6C", "user", "early", 1741944414000}));
  EXPECT_EQ(t->messages[1].role, "system");
  EXPECT_EQ(t->messages[1].content, "same time");
  // 11:26:55.5891 at +02:00 is 09:26:55.5891 UTC; the part below a millisecond is dropped, which
  // gives 1741944415589.
  EXPECT_EQ(t->messages[2], (ChatMessage{kId2, "assistant", "later, written first", 1741944415589}));
  std::string again = render_chat_markdown(t->front, t->messages);
  // The rewrite uses camelCase keys and leaves out the null and unknown ones.
  EXPECT_TRUE(again.starts_with("---\nchatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\ntitle: Hi\n"
                                "createdAt: 2025-03-14T09:26:53.589Z\nupdatedAt: yesterday\n---\n"));
  EXPECT_NE(again.find("\xc2\xb7 2025-03-14T09:26:55.589Z\n"), std::string::npos);
}

TEST(TranscriptReader, HeadingShapedLinesInsideAMessageStayText) {
  // The inner fence lines have four tildes, so the writer can still use three outside. The reader
  // must then not take a four-tilde line as the end of the message, nor the heading as a new one.
  std::string inner =
      "before\n## user \xc2\xb7 1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d \xc2\xb7 2025-03-14T09:26:53.589Z\n\n~~~~\nx\n~~~~\n"
      "after";
  std::string text = render_chat_markdown(front(), {{kId1, "assistant", inner, 5}});
  auto t = parse_chat_markdown(text);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->messages.size(), 1u);
  EXPECT_EQ(t->messages[0].content, inner);
}

TEST(TranscriptReader, EditorDamageKeepsTheMessages) {
  // A last line without its line feed.
  std::string lf = render_chat_markdown(front(), {{kId1, "user", "one", 1}, {kId2, "assistant", "", 2}});
  // The rendered file ends in two line feeds, and cutting both leaves the closing fence as the
  // very last bytes. The last message is empty, so its content must still be told apart from its
  // fences.
  auto cut = parse_chat_markdown(lf.substr(0, lf.size() - 2));
  ASSERT_TRUE(cut) << cut.error();
  ASSERT_EQ(cut->messages.size(), 2u);
  EXPECT_EQ(cut->messages[1].content, "");
  EXPECT_EQ(render_chat_markdown(cut->front, cut->messages), lf);
}

TEST(TranscriptReader, CrlfFilesKeepTheirMessages) {
  std::string lf = render_chat_markdown(front(), {{kId1, "user", "one\ntwo", 1}, {kId2, "assistant", "three", 2}});
  std::string crlf;
  // Puts a carriage return before each line feed, as an editor with Windows line ends would save
  // the file.
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto t = parse_chat_markdown(crlf);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->messages.size(), 2u);
  EXPECT_EQ(t->messages[0].content, "one\ntwo");
  // Rendering gives back the LF text, so the carriage returns end up neither in the contents nor
  // in the front matter.
  EXPECT_EQ(render_chat_markdown(t->front, t->messages), lf);
}

TEST(TranscriptReader, ErrorTexts) {
  // The shortest front matter that reads: four required keys, with times that are not checked. The
  // fence and time errors can then come only from the message part added to it.
  const std::string fm = "---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\n---\n";
  const std::string head = "## user \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c \xc2\xb7 ";
  struct Case { std::string text; std::string error; };
  const Case cases[] = {
      {"", "missing YAML frontmatter"},
      {"--", "missing YAML frontmatter"},
      {"# no front matter\n", "missing YAML frontmatter"},
      {"---\nchatId: x\n", "missing closing frontmatter ---"},
      {"---\n---\n", "missing closing frontmatter ---"},
      {"---\n\n---\n", "missing field `chatId` at line 1 column 1"},
      {"---\nchatId: x\ntitle: t\nupdatedAt: b\n---\n", "missing field `createdAt` at line 1 column 1"},
      {"---\n# note\nchatId: x\ntitle: t\nupdatedAt: b\n---\n", "missing field `createdAt` at line 2 column 1"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\nchat_id: y\n---\n",
       "duplicate field `chatId` at line 5 column 1"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdated_at: b\nupdatedAt: c\n---\n",
       "duplicate field `updatedAt` at line 5 column 1"},
      {"---\nchatId: x\ntitle: [t]\ncreatedAt: a\nupdatedAt: b\n---\n",
       "title: invalid type: sequence, expected a string at line 2 column 8"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\nsearchEnabled: 'no'\n---\n",
       "searchEnabled: invalid type: string \"no\", expected a boolean at line 5 column 16"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\ncategoryAutoAtUserTurns: 3000000000\n---\n",
       "categoryAutoAtUserTurns: invalid value: integer `3000000000`, expected i32 at line 5 column 26"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\ncategoryAutoAtUserTurns: 1.5\n---\n",
       "categoryAutoAtUserTurns: invalid type: floating point `1.5`, expected i32 at line 5 column 26"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\ncategoryPath:\n- a\n- {b: 1}\n---\n",
       "categoryPath[1]: invalid type: map, expected a string at line 7 column 3"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\ncategoryPath: a\n---\n",
       "categoryPath: invalid type: string \"a\", expected a sequence at line 5 column 15"},
      {"---\n- a\n---\n", "invalid type: sequence, expected struct ChatFrontmatter at line 1 column 1"},
      {"---\nplain text\n---\n", "invalid type: string \"plain text\", expected struct ChatFrontmatter at line 1 column 1"},
      {"---\n# note\n12\n---\n", "invalid type: integer `12`, expected struct ChatFrontmatter at line 2 column 1"},
      {"---\nchatId: x\n[a]: b\n---\n", "invalid type: sequence, expected field identifier at line 2 column 1"},
      {"---\nchatId: x\ntitle: t\n  bad: indent\n---\n",
       "mapping values are not allowed in this context at line 3 column 6"},
      {"---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\n...\nmore: doc\n---\n",
       "deserializing from YAML containing more than one document is not supported"},
      {fm + head + "2025-03-14T09:26:53.589Z\n", "expected fence after heading"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\r\n", "expected fence after heading"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~~", "unclosed message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~", "invalid message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n``` \nx\n```\n", "invalid message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~\nx\n~~\n", "invalid message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~~ \nx\n~~~\n", "invalid message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~~\nx\n~~~~\n", "unclosed message fence"},
      {fm + head + "2025-03-14T09:26:53.589Z\n\n~~~\nx\n~~~x", "unclosed message fence"},
      {fm + head + "March 14\n\n~~~\nx\n~~~\n", "input contains invalid characters"},
      {fm + head + "2025-03-14\n\n~~~\nx\n~~~\n", "premature end of input"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, position included, so rewording a message or counting columns
    // differently fails here.
    auto r = parse_chat_markdown(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // A front matter closed only by a CRLF line: the messages after it need LF fences.
  auto mixed = parse_chat_markdown("---\nchatId: x\ntitle: t\ncreatedAt: a\nupdatedAt: b\n---\r\n" + head +
                                   "2025-03-14T09:26:53.589Z\r\n\r\n~~~\r\nx\r\n~~~\r\n");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), "unclosed message fence");
}

// The quick reader of plain front matters must never disagree with the YAML parser: whatever
// it accepts, the parser reads to the same record.
TEST(FrontMatterReader, QuickReaderAgreesWithTheYamlParser) {
  // Ends without a line feed, so each extra begins with one.
  const std::string base =
      "chatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\ntitle: Trip plan\ncreatedAt: 2025-03-14T09:26:53.589Z\n"
      "updatedAt: 2025-03-14T09:30:00.000Z";
  // The flag says whether the quick reader should take the text itself. False does not mean the
  // text is wrong, just that it is left to the YAML parser.
  struct Case { std::string extra; bool quick; };
  // The refused texts are of two kinds: valid YAML in a less plain form, such as quotes, comments
  // or an indented list, and text that is an error, such as a second title.
  const Case cases[] = {
      {"", true},
      {"\nsearchExperience: research\nsearchEnabled: false\ncategoryPath:\n- Work\n- Q3 Planning\n"
       "categoryPathManual: true\ncategoryAutoAtUserTurns: 4\nscheduleHub: true", true},
      {"\ncategory_path: []\nschedule_hub: false\ncategory_auto_at_user_turns: 12", true},
      {"\ncategoryPath:\n- caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd\n- a:b, (c) 'd' \"e\"", true},
      {"\ncategoryPath:", false},             // null: absent
      {"\ncategoryPath:\n  - indented", false},
      {"\nsearchEnabled: True", false},
      {"\nsearchExperience: null", false},
      {"\nsearchExperience: ~", false},
      {"\ncategoryAutoAtUserTurns: 007", false},
      {"\ncategoryAutoAtUserTurns: 3000000000", false},
      {"\nunknown: x", false},
      {"\ntitle: again", false},
      {"\n# a comment", false},
      {"\nsearchExperience: a #b", false},
      {"\nsearchExperience: 'quoted'", false},
      {"\nsearchExperience: x\xc2\x85y", false},  // NEL: a line break to YAML readers
      {"\nsearchExperience: ends with space ", false},
  };
  for (const auto& c : cases) {
    std::string text = base + c.extra;
    auto quick = read_simple_frontmatter(text);
    auto full = read_frontmatter_with_yaml_parser(text);
    EXPECT_EQ(quick.has_value(), c.quick) << text;
    if (quick) {
      ASSERT_TRUE(full) << full.error() << "\n" << text;
      EXPECT_EQ(*quick, *full) << text;
    }
    // The function that callers use must match the full parser in the record, in failing and in
    // the error text, so nobody can tell which reader did the work.
    auto chosen = parse_frontmatter_yaml(text);
    EXPECT_EQ(chosen.has_value(), full.has_value()) << text;
    if (chosen && full) {
      EXPECT_EQ(*chosen, *full) << text;
    } else if (!chosen && !full) {
      EXPECT_EQ(chosen.error(), full.error()) << text;
    }
  }

  // Random front matters built from keys, separators and awkward characters.
  std::mt19937 rng(20250314);
  auto pick = [&](auto& list) -> const auto& { return list[rng() % std::size(list)]; };
  // The first four are the required fields, in the order in which the loop below uses them by
  // index. The rest bring in snake_case names that can repeat a field, an unknown key and a key
  // with a trailing blank.
  const std::string keys[] = {"chatId", "title", "createdAt", "updatedAt", "searchExperience", "searchEnabled",
                              "categoryPath", "categoryPathManual", "categoryAutoAtUserTurns", "scheduleHub",
                              "chat_id", "updated_at", "category_path", "other", "title "};
  // The plain separator is listed three times so that it is picked half the time.
  const std::string seps[] = {": ", ": ", ": ", ":", ":  ", " : "};
  // Characters with a meaning in YAML, several Unicode blanks and line breaks, and whole words
  // that YAML reads as booleans, nulls or numbers.
  const std::string pieces[] = {"a", "Z", "0", "9", " ", ":", "#", "-", "'", "\"", "[", "]", "{", "}", ",", "&",
                                "*", "!", "|", ">", "%", "@", "`", "~", "?", "\t", ".", "\\", "/", "\xc3\xa9",
                                "\xe2\x86\x92", "\xc2\x85", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xc2\xa0", "\x7f",
                                "true", "false", "null", "12", "-7", "00", "[]", "yes", "x: y", " #c"};
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int lines = 4 + int(rng() % 6);
    for (int l = 0; l < lines; ++l) {
      if (l > 0) text += '\n';
      // Three times in four, each of the first four lines is its required field with a simple
      // value. So about a third of the texts, 81 in 256, get all four this way; fully random lines
      // would hardly ever make a complete front matter.
      if (l < 4 && rng() % 4 != 0) {
        text += keys[l] + ": v" + std::to_string(rng() % 100);
        continue;
      }
      if (rng() % 5 == 0) {
        text += (rng() % 4 ? "- " : "-") + std::string(pick(pieces)) + pick(pieces);
        continue;
      }
      text += pick(keys);
      text += pick(seps);
      int n = int(rng() % 4);
      for (int k = 0; k < n; ++k) text += pick(pieces);
    }
    auto quick = read_simple_frontmatter(text);
    // Declining is allowed whatever the text; what counts is that a text the quick reader accepts
    // means the same to the parser.
    if (!quick) continue;
    ++accepted;
    auto full = read_frontmatter_with_yaml_parser(text);
    ASSERT_TRUE(full) << full.error() << "\n" << text;
    ASSERT_EQ(*quick, *full) << text;
  }
  // Guards the loop itself: were the quick reader to decline nearly everything, the comparisons
  // above would pass without testing much. The bound is one round in twenty.
  EXPECT_GT(accepted, 1000u);
}

// Files written by hand or by other tools read into the same chat as their normalised
// rewrite, and rewriting that changes nothing more.
TEST(TranscriptRoundTrip, HandWrittenFilesNormaliseOnceThenStay) {
  // Headings without their time, so that each file can add its own.
  const std::string h1 = "## user \xc2\xb7 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c \xc2\xb7 ";
  const std::string h2 = "## assistant \xc2\xb7 1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d \xc2\xb7 ";
  // Turns LF line ends into CRLF; the input must not hold carriage returns already, or they would
  // be doubled.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string plain_front =
      "---\nchatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\ntitle: Hi\ncreatedAt: 2025-03-14T09:26:53.589Z\n"
      "updatedAt: 2025-03-14T09:26:53.589Z\n---\n";
  const std::vector<std::string> files = {
      // Sub-millisecond and offset times, messages out of order, text between messages.
      plain_front + "intro text\n" + h2 + "2025-03-14T11:26:55.5891+02:00\n\n~~~\n  reply  \n~~~\nnotes\n" + h1 +
          "2025-03-14T09:26:54.0009Z\n~~~\nquestion\n~~~\n",
      // Quoted, null and snake_case keys, unknown keys, a title outside ASCII with a line break.
      "---\nchat_id: '6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b'\ntitle: \"\xe6\x97\x85\xe8\xa1\x8c\\nplan\"\n"
      "created_at: 2025-03-14T09:26:53.589Z\nupdated_at: 2025-03-14T09:26:53.589Z\nsearch_experience: ~\n"
      "category_path: [Work, 'Q3: plans']\nschedule_hub: true\nextra: {a: 1}\n---\n" +
          h1 + "2025-03-14T09:26:53.589Z\n\n~~~\n~~~~\ninner fence\n~~~~\n~~~\n",
      // Two byte-order marks, CRLF line ends throughout.
      "\xef\xbb\xbf\xef\xbb\xbf" + crlf(plain_front + h1 + "2025-03-14T09:26:53.589Z\n\n~~~\nline one\nline two\n~~~\n"),
      // A heading-shaped line inside a message and a fence-shaped line at its end.
      plain_front + h2 + "2025-03-14T09:26:53.589Z\n\n~~~~\n" + h1 + "2025-03-14T09:26:53.589Z\n\n~~~\nnot a message\n~~~\n~~~~\n",
      // Blank and white-space-only contents, equal times in file order.
      plain_front + h1 + "2025-03-14T09:26:53.589Z\n\n~~~\n\n~~~\n\n" + h2 + "2025-03-14T09:26:53.589Z\n\n~~~\n \t\n~~~\n",
  };
  for (const auto& file : files) {
    auto first = parse_chat_markdown(file);
    ASSERT_TRUE(first) << first.error() << "\n" << file;
    // The first rendering may differ from the file as written. From then on nothing may change:
    // neither the records read from it nor the bytes rendered again.
    std::string normalised = render_chat_markdown(first->front, first->messages);
    auto second = parse_chat_markdown(normalised);
    ASSERT_TRUE(second) << second.error() << "\n" << normalised;
    EXPECT_EQ(second->front, first->front) << normalised;
    EXPECT_EQ(second->messages, first->messages) << normalised;
    EXPECT_EQ(render_chat_markdown(second->front, second->messages), normalised);
  }
  // What the first file reads as.
  auto t = parse_chat_markdown(files[0]).value();
  ASSERT_EQ(t.messages.size(), 2u);
  // The question stands second in the file but is earlier, so it comes first. Its 54.0009 seconds
  // lose the part below a millisecond and become 1741944414000.
  EXPECT_EQ(t.messages[0].timestamp, 1741944414000);
  EXPECT_EQ(t.messages[1].timestamp, 1741944415589);
  EXPECT_EQ(t.messages[1].content, "reply");
  // The message is fenced with three tildes, so the four-tilde lines inside belong to its content.
  EXPECT_EQ(parse_chat_markdown(files[1])->messages[0].content, "~~~~\ninner fence\n~~~~");
  EXPECT_EQ(parse_chat_markdown(files[2])->messages[0].content, "line one\nline two");
}

// The front matter is YAML that another reader (Python's) reads to the same texts.
TEST(TranscriptWriter, FrontMatterReadsTheSameInAnotherYamlReader) {
  // Without the right quoting, many of these would change on reading: 12 and 0x1F into numbers, ~
  // and null into nothing, final line feeds would be lost, and marks such as * or & would start
  // YAML syntax.
  const std::vector<std::string> texts = {
      "", " padded ", "a: b #c", "true", "12", "0x1F", "~", "null", "line\nbreak", "trailing\n", "two\n\n", "\n",
      "  indented\nnext", "tab\tin", "'q'", "\"dq\"", "\\back", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89", "- dash",
      "[x]", "{y}", "*star", "&anchor", "!tag", "%pct", "@at", "`tick", "---", "...", "? q", "a \nb", "bell\x07",
      "a\rb", "ls\xe2\x80\xa8here", "nel\xc2\x85here", "\xef\xbb\xbf" "bom", "x #", "# hash", "|pipe", ">fold",
  };
  // Reads documents separated by zero bytes and prints one JSON list for each: the title, then the
  // category path. Python's json.dumps escapes line breaks inside strings, so each document takes
  // exactly one line of output.
  std::string script = "import json, sys, yaml\nfor doc in sys.stdin.read().split('\\x00'):\n"
                       "    d = yaml.safe_load(doc)\n    print(json.dumps([d['title']] + d['categoryPath']))\n";
  std::string input;
  for (size_t i = 0; i < texts.size(); ++i) {
    ChatFrontmatter f = front(texts[i]);
    // The prefixed copy puts the same characters after a letter, where YAML's rules on when quotes
    // are needed differ from those at the start.
    f.category_path = std::vector<std::string>{texts[i], "x" + texts[i]};
    // None of the texts contains a zero byte, so it can separate the documents.
    if (i) input += '\0';
    input += render_frontmatter_yaml(f);
  }
  // mkstemp writes the final name over the X characters, so this has to be an array that can be
  // changed, not a pointer to a literal.
  char in_name[] = "/tmp/velmora-yaml-in-XXXXXX";
  int fd = ::mkstemp(in_name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, input.data(), input.size()), ssize_t(input.size()));
  ::close(fd);
  // The script travels in an environment variable, so its quotes and line breaks need no escaping
  // for the shell. The input comes from a file because a pipe opened for reading carries data one
  // way.
  std::string cmd = "python3 -c \"$VELMORA_PY\" < " + std::string(in_name);
  ::setenv("VELMORA_PY", script.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  // The output is read to its end before pclose, which waits for the command to finish.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  ::unlink(in_name);
  // A missing python3 or yaml module also gives a status other than 0, and so fails the test. The
  // input file is already removed by now, so it does not stay behind on that path.
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  // The output lines come in the order of the texts, so each is matched with its own.
  for (const auto& text : texts) {
    ASSERT_TRUE(std::getline(lines, line));
    auto got = nlohmann::json::parse(line);
    EXPECT_EQ(got, (nlohmann::json{text, text, "x" + text})) << line;
  }
}

// Front matter the parser would take seconds or minutes over is refused before it sees it;
// brackets that open no flow collection (inside plain, quoted and block scalars and comments)
// count for nothing, and size alone refuses nothing.
TEST(TranscriptFrontmatter, HostileNestingIsRefusedBeforeParsing) {
  const std::string keys =
      "chatId: 6f1c1f0a-8a3e-4f7e-9c2b-5d6e7f809a1b\ncreatedAt: 2025-03-14T09:26:53.589Z\n"
      "updatedAt: 2025-03-14T09:26:53.589Z\n";
  struct Case {
    std::string name;
    std::string title;  // the rest of the "title:" line
    std::string error;  // "" = reads
  } cases[] = {
      {"117 KiB of brackets", " " + std::string(117 * 1024, '['), "front matter too deeply nested"},
      {"33 nested lists", " " + std::string(33, '[') + "a" + std::string(33, ']'), "front matter too deeply nested"},
      {"braces and brackets", " " + std::string(20, '{') + std::string(20, '['), "front matter too deeply nested"},
      {"300 KiB", " \"" + std::string(300 * 1024, 'a') + "\"", ""},
      {"a list in a list after the key", "\n- " + std::string(40, '[') + std::string(40, ']'),
       "front matter too deeply nested"},
      {"32 nested lists", " " + std::string(32, '[') + "a" + std::string(32, ']'),
       "title: invalid type: sequence, expected a string at line 4 column 8"},
      {"brackets in a word", " a" + std::string(200, '[') + "b", ""},
      {"brackets in quotes", " \"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"", ""},
      {"brackets in single quotes", " '" + std::string(200, '[') + "''" + std::string(200, '[') + "'", ""},
      {"brackets in a comment", " plain # " + std::string(200, '['), ""},
      {"brackets after words and spaces", " a [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ [ b", ""},
      {"brackets in a block scalar", " |-\n  line\n  " + std::string(200, '[') + "\n\n  " + std::string(50, '{'), ""},
      {"brackets after a block scalar ends", " |-\n  line\nx: " + std::string(40, '['),
       "front matter too deeply nested"},
  };
  for (const auto& c : cases) {
    // The title text follows the colon directly, so each case brings its own blank or line break.
    const std::string text = keys + "title:" + c.title + "\n";
    auto f = read_frontmatter_with_yaml_parser(text);
    if (c.error.empty()) {
      EXPECT_TRUE(f) << c.name << ": " << f.error();
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error(), c.error) << c.name;
    }
  }
}

// The message list read in place and written as the page's JSON text holds the same records as
// the reader's messages written one by one: times sorted (stable), contents trimmed, CRLF files,
// line separators escaped; a mostly-ASCII chat goes out as ASCII, a mostly-CJK one as it is.
TEST(TranscriptText, MessageListJsonMatchesTheReader) {
  // Eighty characters of three bytes each, which far outweigh the ASCII " ok" added later.
  std::string cjk_text;
  for (int i = 0; i < 20; ++i) cjk_text += "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";
  // Given in the order 20, 10, 10, so reading must move the first to the end and keep the two
  // equal ones as they stand. The first text also holds a line separator, quotes, a tab and a
  // control character, which the JSON has to escape, and outer blanks that have to go.
  const std::vector<ChatMessage> unsorted = {{kId1, "assistant", "  later \xE2\x80\xA8 \"reply\"\n\t\x01 ", 20},
                                             {kId2, "user", "caf\xC3\xA9 \xF0\x9F\x98\x80 first", 10},
                                             {"2d9e8c80-3b90-4e50-9c77-5f3a4b6c7d8e", "system", "tie", 10}};
  // The flag says whether the JSON text must be pure ASCII.
  struct Case {
    const char* label;
    std::string file;
    bool ascii;
  };
  std::string crlf;
  for (char c : render_chat_markdown(front(), unsorted)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const Case cases[] = {
      {"mostly ASCII, out of time order", render_chat_markdown(front(), unsorted), true},
      {"CRLF line ends", crlf, true},
      {"mostly CJK", render_chat_markdown(front(), {{kId1, "user", cjk_text + " ok", 5}}), false},
      {"no messages", render_chat_markdown(front(), {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto expected = parse_chat_markdown(c.file);
    ASSERT_TRUE(expected) << expected.error();
    // The ordered JSON type keeps keys as they were added, so the comparisons also cover the order
    // of keys in a record.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (const auto& m : expected->messages) records.push_back(m.to_json());

    TranscriptText t;
    // The text goes into the object before the call, and the object stays alive for as long as its
    // messages are used.
    t.text = c.file;
    ASSERT_TRUE(parse_chat_text(t));
    EXPECT_EQ(t.front, expected->front);
    // A first character already in the string shows that the writer appends and does not
    // overwrite; it is cut off again before parsing.
    std::string out = "x";
    append_messages_json(out, t.messages);
    ASSERT_EQ(out[0], 'x');
    EXPECT_EQ(nlohmann::ordered_json::parse(out.substr(1)), records);
    const bool all_ascii =
        std::all_of(out.begin(), out.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    EXPECT_EQ(all_ascii, c.ascii);
    // U+2028 must not appear as raw bytes. The comparison above shows that the character is still
    // in the content, so it has to be there as an escape.
    EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos);
    // The same list as a tape holds the same records, numbers as the page reads them.
    std::string tape = "x";
    append_messages_tape(tape, t.messages);
    ASSERT_EQ(tape[0], 'x');
    nlohmann::ordered_json as_numbers = records;
    // Timestamps are integers in the records and are turned into doubles here, which is how the
    // tape's numbers are read.
    for (auto& r : as_numbers) r["timestamp"] = r["timestamp"].get<double>();
    EXPECT_EQ(velmora::testing::json_of_tape(std::string_view(tape).substr(1)), as_numbers);
    // In pieces after an opening: the same bytes, the glue written into memory of its exact size.
    std::string glue;
    // The opening "x" has to come back as the first piece, so the pieces joined can be compared
    // directly with the tape built after an "x".
    const auto pieces = messages_tape_pieces(glue, t.messages, "x");
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), "x");
    std::string joined;
    for (auto p : pieces) joined += p;
    EXPECT_EQ(joined, tape);
    // An empty string may already have some built-in capacity, so the larger of the two is
    // expected; a short glue text would otherwise fail although nothing extra was reserved.
    EXPECT_EQ(glue.capacity(), std::max(glue.size(), std::string().capacity()));
  }
}

// The reader's errors, the same texts as the whole reader's.
TEST(TranscriptText, ErrorsAreTheReadersOwn) {
  std::string unclosed = render_chat_markdown(front(), {{kId1, "user", "a", 1}});
  // Cuts the file just before its last fence line and keeps the line feed ahead of it, so the
  // message has its text but no end.
  unclosed.resize(unclosed.rfind("\n~~~\n") + 1);
  // One file for each stage at which reading can stop: no front matter, front matter without its
  // closing line, and a message without its closing fence.
  for (std::string file : {std::string("no front matter"), std::string("---\ntitle: x\n"), unclosed}) {
    auto whole = parse_chat_markdown(file);
    ASSERT_FALSE(whole);
    TranscriptText t;
    t.text = file;
    auto r = parse_chat_text(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), whole.error());
    // After a failure the message list must be empty, so a caller cannot pick up a half-read chat.
    EXPECT_TRUE(t.messages.empty());
  }
}
