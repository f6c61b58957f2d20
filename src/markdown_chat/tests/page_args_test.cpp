// Arguments as the page's bridge script sends them, JSON text, read by the bridge's reader and
// run through the real command table on real files: halves of a surrogate pair (the page's slice
// cut an emoji) read as U+FFFD, and a value that cannot be read fails its own argument by name.
#include <gtest/gtest.h>

#include "harness.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;

namespace {
const std::string kId = "e1000000-0000-4000-8000-00000000000e";
const std::string kFffd = "\xef\xbf\xbd";

CommandResult call_text(StoreHarness& h, const std::string& command, const std::string& args_text) {
  return h.call(command, read_call_args(args_text));
}
}  // namespace

TEST(PageArguments, LoneSurrogatesReadAsReplacementCharacters) {
  StoreHarness h;
  h.activate();
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  struct Case {
    std::string title_json;  // the title as the page's JSON text writes it
    std::string title;       // as stored and listed
  };
  const Case cases[] = {
      {R"("Trip \ud83d")", "Trip " + kFffd},                          // a high half at the end
      {R"("\ude00 cut")", kFffd + " cut"},                             // a low half at the start
      {R"("\ud83d\u0041")", kFffd + "A"},                              // a high half before another escape
      {R"("\ud83d\ud83d\ude00")", kFffd + "\xf0\x9f\x98\x80"},         // a lone half, then a whole pair
      {R"("\\ud83d \udbff")", "\\ud83d " + kFffd},                     // an escaped backslash is no escape
      {R"("ok \ud83d\ude00")", "ok \xf0\x9f\x98\x80"},                 // a whole pair, read as it always was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title_json);
    auto r = call_text(h, "desktop_touch_chat_meta", R"({"chatId":")" + kId + R"(","title":)" + c.title_json + "}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(h.ok("desktop_list_chat_summaries")[0]["title"], c.title);
  }
  // In a message's content, and in a key the command does not read.
  auto added = call_text(h, "desktop_add_chat_message",
                         R"({"chatId":")" + kId +
                             R"(","id":null,"role":"user","content":"preview cut \ud83d","timestamp":5,"x\udc00":1})");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kId}})[0]["content"], "preview cut " + kFffd);
}

TEST(PageArguments, ValuesThatCannotBeReadNameTheirArgument) {
  StoreHarness h;
  h.activate();
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  const std::string add = "desktop_add_chat_message";
  const std::string prefix = "invalid args `timestamp` for command `desktop_add_chat_message`: ";
  auto message = [&](const std::string& rest) {
    return R"({"chatId":")" + kId + R"(","id":null,"role":"user","content":"x",)" + rest + "}";
  };
  struct Case {
    std::string command, args;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {add, message(R"("timestamp":1E400)"), prefix + "invalid value: number `1E400` is out of range"},
      {add, message(R"("timestamp":-1e999)"), prefix + "invalid value: number `-1e999` is out of range"},
      {add, message(R"("timestamp":1.5)"), prefix + "invalid type: floating point `1.5`, expected i64"},
      {add, message(R"("timestamp":9223372036854775808)"),
       prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      // A value nobody reads spoils nothing; of two bad values the first argument read is named.
      {add, message(R"("timestamp":7,"spare":1E400)"), ""},
      {add, R"({"chatId":")" + kId + R"(","id":null,"role":1E400,"content":"x","timestamp":1E400})",
       "invalid args `role` for command `desktop_add_chat_message`: invalid value: number `1E400` is out of range"},
      // Inside a list, with a lone half beside it: the list is the argument named.
      {"desktop_set_chat_category_path", R"({"chatId":")" + kId + R"(","path":["W\ud800",1E400]})",
       "invalid args `path` for command `desktop_set_chat_category_path`: invalid value: number `1E400` is out of "
       "range"},
      {"desktop_set_chat_category_path", R"({"chatId":")" + kId + R"(","path":["W\ud800"],"manual":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = call_text(h, c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(h.ok("desktop_list_chat_summaries")[0]["categoryPath"], Json::array({"W" + kFffd}));
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kId}}).size(), 1u);
  // A text that is no object names that, for the first argument the command reads; no text at
  // all is no arguments.
  auto broken = call_text(h, "desktop_get_chat_messages", R"({"chatId":")" + kId);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(
      "invalid args `chatId` for command `desktop_get_chat_messages`: the arguments are not a JSON object: "))
      << broken.error();
  EXPECT_TRUE(call_text(h, "desktop_create_chat", ""));
}
