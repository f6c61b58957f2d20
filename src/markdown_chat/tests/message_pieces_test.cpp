// A long chat read piece by piece: the last messages first, then earlier pieces of the same read.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace velmora::bridge;
using namespace velmora::test;

namespace {

const std::string kId = "b1b2c3d4-0000-4000-8000-000000000002";

// Builds a chat of `count` messages through the same commands the tests exercise, then keeps one
// whole read of it as the reference that the joined pieces must equal.
struct PiecesChat {
  StoreHarness h;
  fs::path file;
  Json whole;

  explicit PiecesChat(int count) {
    h.activate();
    h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
    // Timestamps rise with `i`, so the order of adding and the order of time agree, and message
    // `i` is expected at index `i` of `whole`.
    for (int i = 0; i < count; ++i)
      h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", i % 2 ? "assistant" : "user"},
                                            {"content", "message " + std::to_string(i)}, {"timestamp", 1000 + i}});
    file = h.base / "data" / "chats" / ("new-chat--" + kId) / "conversation.md";
    // Without `tail` or a range the reply is the bare message array; a read by pieces wraps it in
    // an object with `messages`, `total` and `version`.
    whole = h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  }
  Json tail(int n) { return h.ok("desktop_get_chat_messages", Json{{"chatId", kId}, {"tail", n}}); }
  // Only builds the arguments, so a test can expect success or an error from them. `version` must
  // come from an earlier tail reply, and `end` is exclusive.
  Json range(const Json& version, int start, int end) {
    return Json{{"chatId", kId}, {"version", version}, {"start", start}, {"end", end}};
  }
};

}  // namespace

TEST(ChatMessagePieces, TheTailThenEarlierPiecesMakeTheWholeList) {
  PiecesChat c(25);
  ASSERT_EQ(c.whole.size(), 25u);
  Json first = c.tail(10);
  EXPECT_EQ(first["total"], 25);
  Json got = first["messages"];
  ASSERT_EQ(got.size(), 10u);
  // 25 messages less a tail of 10 leaves index 15 as the first one returned.
  EXPECT_EQ(got[0], c.whole[15]);
  // Going backwards, each range ends where the text already held begins: 15 to 24 are held, then 5
  // to 14, then 0 to 4.
  for (auto [start, end] : {std::pair{5, 15}, std::pair{0, 5}}) {
    Json piece = c.h.ok("desktop_get_chat_messages", c.range(first["version"], start, end));
    EXPECT_EQ(piece["total"], 25);
    // The earlier piece goes in front, so `got` grows from 10 to 20 to 25 messages in chat order.
    Json joined = piece["messages"];
    for (auto& m : got) joined.push_back(m);
    got = joined;
  }
  EXPECT_EQ(got, c.whole);
  // The piece that reached the first message ended the read.
  EXPECT_EQ(c.h.err("desktop_get_chat_messages", c.range(first["version"], 0, 5)),
            "the chat changed while it was being read");

  // A tail longer than the chat is the whole chat, with nothing kept for later pieces.
  Json all = c.tail(100);
  EXPECT_EQ(all["messages"], c.whole);
  EXPECT_EQ(c.h.err("desktop_get_chat_messages", c.range(all["version"], 0, 1)),
            "the chat changed while it was being read");
  // A chat that does not exist is empty, as the whole read has it.
  EXPECT_EQ(c.h.ok("desktop_get_chat_messages", Json{{"chatId", "b1b2c3d4-0000-4000-8000-0000000000ff"}, {"tail", 5}})["total"], 0);
}

TEST(ChatMessagePieces, APieceAfterTheFileChangedIsRefused) {
  struct Case {
    const char* what;
    // Runs between the tail read and the request for an earlier piece.
    std::function<void(PiecesChat&)> change;
  };
  const Case cases[] = {
      {"a message added by the program",
       [](PiecesChat& c) {
         c.h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", "user"}, {"content", "new"},
                                                 {"timestamp", 5000}});
       }},
      {"a message changed by the program",
       [](PiecesChat& c) {
         c.h.ok("desktop_update_chat_message",
                Json{{"chatId", kId}, {"messageId", c.whole[0]["id"]}, {"content", "changed"}});
       }},
      {"the transcript replaced by hand",
       [](PiecesChat& c) {
         // The same text goes back into a new file, so equal content alone does not keep the read
         // going.
         std::string text = slurp(c.file);
         fs::remove(c.file);
         spit(c.file, text);
       }},
      {"the transcript removed by hand", [](PiecesChat& c) { fs::remove(c.file); }},
      {"another chat read piece by piece", [](PiecesChat& c) { c.tail(1); }},
  };
  for (const auto& k : cases) {
    // A fresh chat for each case keeps one change from affecting the next. The tail holds 5 to 7,
    // so the range 0 to 5 would fit had nothing changed.
    PiecesChat c(8);
    Json first = c.tail(3);
    k.change(c);
    EXPECT_EQ(c.h.err("desktop_get_chat_messages", c.range(first["version"], 0, 5)),
              "the chat changed while it was being read")
        << k.what;
  }
  PiecesChat c(8);
  Json first = c.tail(3);
  // The version still holds here, so the bounds decide: end 9 is past the 8 messages.
  EXPECT_EQ(c.h.err("desktop_get_chat_messages", c.range(first["version"], 4, 9)),
            "the range is outside the chat's messages");
  EXPECT_EQ(c.h.err("desktop_get_chat_messages", Json{{"chatId", kId}, {"tail", -1}}), "tail must not be negative");
}
