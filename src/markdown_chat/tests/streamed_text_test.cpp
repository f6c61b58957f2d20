// A streamed reply stored from updates that carry only what was added: the stored text is the
// streamed text byte for byte, however it was cut; an addition that does not follow the kept
// text is refused and stores nothing; the whole text repairs it.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "markdown_chat/streamed_text.hpp"

using namespace velmora::bridge;
using namespace velmora::test;
using velmora::markdown_chat::kUpdateDoesNotFollow;
using velmora::markdown_chat::text_digest;

namespace {

const std::string kId = "d1d2d3d4-0000-4000-8000-000000000004";
const std::string kTail = "\n\n*Reply was interrupted.*";

struct Chat {
  StoreHarness h;
  std::string reply;
  Chat() {
    h.activate();
    h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
    reply = h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", "assistant"}, {"content", ""}, {"timestamp", 10}})["id"];
  }
  std::string stored() {
    for (const auto& m : h.ok("desktop_get_chat_messages", Json{{"chatId", kId}}))
      if (m["id"] == reply) return m["content"];
    return "<missing>";
  }
  // The whole text.
  CommandResult whole(const std::string& text, const std::string& tail = "") {
    Json args{{"chatId", kId}, {"messageId", reply}, {"content", text}};
    if (!tail.empty()) args["tail"] = tail;
    return h.call("desktop_update_chat_message", args);
  }
  // `piece` after the first `at` UTF-16 code units, the text then being `after`.
  CommandResult add(int64_t at, const std::string& piece, const std::string& after, const std::string& tail = "") {
    Json args{{"chatId", kId}, {"messageId", reply}, {"content", piece}, {"at", at}, {"digest", text_digest(after)}};
    if (!tail.empty()) args["tail"] = tail;
    return h.call("desktop_update_chat_message", args);
  }
};

// UTF-16 code units of a UTF-8 text, as the page counts its strings.
int64_t units(const std::string& s) {
  int64_t n = 0;
  for (unsigned char b : s) {
    if ((b & 0xC0) != 0x80) ++n;
    if (b >= 0xF0) ++n;
  }
  return n;
}

}  // namespace

TEST(StreamedText, TheDigestIsThePagesOwn) {
  // FNV-1a over UTF-16 code units: the same values the page computes (see replyWriter.test.ts).
  EXPECT_EQ(text_digest(""), "811c9dc5");
  EXPECT_EQ(text_digest("a"), "e40c292c");
  EXPECT_EQ(text_digest("h\u00e9llo \u4e2d\U0001F600\r\n"), "1c383516");
}

TEST(StreamedText, AReplyStoredFromItsAdditionsIsTheStreamedTextCutAnywhere) {
  // Pieces cut at every kind of boundary: after a two-, three- and four-byte character, between
  // CR and LF, inside a code fence's marker and inside the trailer's marker, a piece of white
  // space alone, and an empty piece.
  const std::vector<std::vector<std::string>> streams = {
      {"Caf\u00e9", " au lait \u4e2d", "\u6587 \U0001F600", "\U0001F600 done."},
      {"line one\r", "\nline two\r\n", "```", "js\nlet x = 1;\n`", "``\n", "\n\nafter the fence."},
      {"An answer <!-- velmora-", "meta: not a trailer --> goes on", "   ", "", "and ends."},
      {"## Heading\n\n| a | b |\n|---|", "---|\n| 1 | 2 |\n\n$$x^2$$\n", "\nDone."},
  };
  for (const auto& pieces : streams) {
    Chat c;
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      const std::string tail = last ? "" : kTail;
      auto r = i == 0 ? c.whole(pieces[0], tail) : c.add(units(text), pieces[i], text + pieces[i], tail);
      ASSERT_TRUE(r.has_value()) << "piece " << i << ": " << r.error();
      text += pieces[i];
      ASSERT_EQ(c.stored(), text + tail) << "after piece " << i;
    }
    EXPECT_EQ(c.stored(), text);
    // A trailer written after the last piece is one more addition.
    const std::string trailer = "\n\n<!-- velmora-meta: {\"followUpQuestions\":[\"Next?\"]} -->";
    ASSERT_TRUE(c.add(units(text), trailer, text + trailer).has_value());
    EXPECT_EQ(c.stored(), text + trailer);
  }
}

TEST(StreamedText, AnAdditionThatDoesNotFollowTheKeptTextIsRefusedAndTheWholeTextRepairsIt) {
  const std::string one = "First piece. ", two = "Second piece. ", three = "Third.";
  struct Case {
    const char* name;
    int64_t at;
    std::string piece;
    std::string digest_of;  // the text whose digest the update carries
  };
  const std::vector<Case> cases = {
      {"an update lost before it", units(one + two + "Lost. "), three, one + two + "Lost. " + three},
      {"the last update again", units(one), two, one + two},
      {"an earlier update late", 0, one, one},
      {"one character off in length", units(one + two) + 1, three, one + two + three},
      {"the right length, another text", units(one + two), "Third!", one + two + three},
      {"a digest of the text before the piece", units(one + two), three, one + two},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Chat c;
    ASSERT_TRUE(c.whole(one, kTail).has_value());
    ASSERT_TRUE(c.add(units(one), two, one + two, kTail).has_value());
    auto r = c.h.call("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", c.reply}, {"content", k.piece},
                                                          {"at", k.at}, {"digest", text_digest(k.digest_of)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kUpdateDoesNotFollow);
    EXPECT_EQ(c.stored(), one + two + kTail);
    // The refusal changed nothing: the right addition still follows, and the whole text resets it.
    ASSERT_TRUE(c.add(units(one + two), three, one + two + three).has_value());
    EXPECT_EQ(c.stored(), one + two + three);
    ASSERT_TRUE(c.whole("Rewritten.", kTail).has_value());
    ASSERT_TRUE(c.add(units("Rewritten."), " More.", "Rewritten. More.").has_value());
    EXPECT_EQ(c.stored(), "Rewritten. More.");
  }
}

TEST(StreamedText, AnAdditionToAMessageWhoseTextIsNotKeptIsRefused) {
  Chat c;
  ASSERT_TRUE(c.whole("Kept.").has_value());
  // Another message of the chat, the same message in another chat, and no digest.
  const std::string user = c.h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", "user"}, {"content", "q"}, {"timestamp", 5}})["id"];
  EXPECT_EQ(c.h.err("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", user}, {"content", "x"}, {"at", 1}, {"digest", text_digest("qx")}}),
            kUpdateDoesNotFollow);
  const std::string other = "e1e2e3e4-0000-4000-8000-000000000005";
  c.h.ok("desktop_create_chat", Json{{"preferredChatId", other}});
  EXPECT_EQ(c.h.err("desktop_update_chat_message", Json{{"chatId", other}, {"messageId", c.reply}, {"content", "x"}, {"at", 5}, {"digest", text_digest("Kept.x")}}),
            kUpdateDoesNotFollow);
  EXPECT_NE(c.h.err("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", c.reply}, {"content", "x"}, {"at", 5}}), "");
  EXPECT_EQ(c.stored(), "Kept.");
  // The kept text is the chat's, whatever the case of its id.
  std::string upper = kId;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(c.h.call("desktop_update_chat_message", Json{{"chatId", upper}, {"messageId", c.reply}, {"content", " More."}, {"at", 5}, {"digest", text_digest("Kept. More.")}}).has_value());
  EXPECT_EQ(c.stored(), "Kept. More.");
}
