// The transport's texts and the drag state, which carry no GTK type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/drag_state.hpp"
#include "shell/page_messages.hpp"

using namespace velmora::shell;
using velmora::bridge::CommandResult;
using velmora::bridge::Json;

TEST(Transport, ReplyAndCallbackTexts) {
  struct Case {
    const char* what;
    CommandResult result;
    std::string text;
  };
  const Case cases[] = {
      {"value, keys in the order written", Json{{"b", 1}, {"a", "x"}}, R"({"ok":true,"value":{"b":1,"a":"x"}})"},
      {"null", Json(nullptr), R"({"ok":true,"value":null})"},
      {"failure text", std::unexpected(std::string("Command x not found")), R"({"ok":false,"error":"Command x not found"})"},
      {"invalid UTF-8 replaced", std::unexpected(std::string("bad \xff")), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(c.result), c.text) << c.what;

  // A large reply of mostly-ASCII messages reaches the page as ASCII, with the same values; a
  // small one is written as it is.
  Json messages = Json::array();
  for (int i = 0; i < 400; ++i) messages.push_back({{"content", std::string(150, '.') + "Step " + std::to_string(i) + " \xe2\x80\x94 done"}});
  const std::string large = reply_text(Json{{"messages", messages}});
  ASSERT_GE(large.size(), kLargeReplyBytes);
  EXPECT_EQ(large.find("\xe2"), std::string::npos);
  EXPECT_EQ(Json::parse(large), (Json{{"ok", true}, {"value", {{"messages", messages}}}}));
  EXPECT_EQ(reply_text(Json("\xe2\x80\x94")), "{\"ok\":true,\"value\":\"\xe2\x80\x94\"}");

  // Line and paragraph separators are escaped for the script; other text passes as it is.
  EXPECT_EQ(json_for_script(Json("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x80\x94")), "\"a\\u2028b\\u2029c\xe2\x80\x94\"");
  EXPECT_EQ(page_callback_script(7, "{\"index\":0}"),
            "window.__VELMORA_INTERNALS__&&window.__VELMORA_INTERNALS__.__run(7,{\"index\":0})");
}

TEST(Transport, ChannelArgumentsAndTheirNumbering) {
  const Json args = {{"onEvent", "__CHANNEL__:12"}, {"other", "__CHANNEL__:9"}, {"bad", "__CHANNEL__:x"},
                     {"empty", "__CHANNEL__:"},      {"text", "hello"},         {"n", 3}};
  auto ids = channel_ids(args);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{9, 12}));
  EXPECT_TRUE(channel_ids(Json::array({"__CHANNEL__:1"})).empty());

  ChannelIndexes indexes;
  indexes.touch(9);  // named but never sent on: its end mark is index 0
  EXPECT_EQ(indexes.next(12), 0u);
  EXPECT_EQ(indexes.next(12), 1u);
  indexes.touch(12);  // a late touch keeps the count
  EXPECT_EQ(indexes.next(12), 2u);
  EXPECT_EQ(indexes.ends(), (std::map<uint64_t, uint64_t>{{9, 0}, {12, 3}}));
}

TEST(DragState, EnterOverLeaveAndDrop) {
  using M = DragState::OnMotion;
  using D = DragState::OnData;
  bool emit = false;

  // Enter: the first motion asks for the paths; the page hears of the enter once they arrive.
  DragState d;
  EXPECT_EQ(d.motion(1, 2), M::RequestData);
  EXPECT_EQ(d.motion(3, 4), M::Nothing);  // paths not there yet: no over before the enter
  EXPECT_EQ(d.data_received(), D::EmitEnter);
  EXPECT_EQ(d.x(), 3);
  EXPECT_EQ(d.motion(5, 6), M::EmitOver);
  EXPECT_EQ(d.data_received(), D::Nothing);

  // A leave followed by more motion is no leave.
  d.leave();
  EXPECT_EQ(d.motion(7, 8), M::EmitOver);
  EXPECT_FALSE(d.settle_leave(&emit));

  // GTK's leave right before a drop is not reported; the drop is, and the state starts over.
  d.leave();
  d.drop(9, 10);
  EXPECT_FALSE(d.settle_leave(&emit));
  EXPECT_EQ(d.data_received(), D::EmitDrop);
  EXPECT_EQ(d.motion(0, 0), M::RequestData);

  // A real leave after the enter is reported; one before the paths arrived is not.
  EXPECT_EQ(d.data_received(), D::EmitEnter);
  d.leave();
  EXPECT_TRUE(d.settle_leave(&emit));
  EXPECT_TRUE(emit);
  EXPECT_EQ(d.motion(0, 0), M::RequestData);
  d.leave();
  EXPECT_TRUE(d.settle_leave(&emit));
  EXPECT_FALSE(emit);
  EXPECT_EQ(d.data_received(), D::Nothing);  // late paths of a drag that left
}

TEST(Transport, BodyRecordsAndTheirNames) {
  // A chunk event goes as its text; anything else (another shape, a chunk with more members) as JSON.
  struct Case {
    const char* what;
    Json message;
    char kind;
    std::string body;
  };
  const std::string text = "h\xc3\xa9llo \xe2\x82\xac";
  const Case cases[] = {
      {"chunk", Json{{"type", "chunk"}, {"data", text}}, 'C', text},
      {"empty chunk", Json{{"type", "chunk"}, {"data", ""}}, 'C', ""},
      {"started", Json{{"type", "started"}, {"data", {{"status", 200}, {"contentType", "text/plain"}}}}, 'J',
       R"({"type":"started","data":{"status":200,"contentType":"text/plain"}})"},
      {"done", Json{{"type", "done"}}, 'J', R"({"type":"done"})"},
      {"chunk with more", Json{{"type", "chunk"}, {"data", "a"}, {"x", 1}}, 'J', R"({"type":"chunk","data":"a","x":1})"},
      {"chunk of a number", Json{{"type", "chunk"}, {"data", 5}}, 'J', R"({"type":"chunk","data":5})"},
  };
  for (const auto& c : cases) {
    const BodyRecord r = body_record(c.message);
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.payload, c.body) << c.what;
    // The same from a message given away (its chunk text moved).
    Json owned = c.message;
    const BodyRecord moved = body_record(std::move(owned));
    EXPECT_EQ(moved.kind, c.kind) << c.what;
    EXPECT_EQ(moved.payload, c.body) << c.what;
  }

  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(valid_body_token(token));
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde", "", "../x",
                          "0123456789abcdef0123456789abcdef0"})
    EXPECT_FALSE(valid_body_token(bad)) << bad;
  // One character changed, first or last, to each neighbour of the two ranges the rule allows.
  for (size_t at : {size_t(0), token.size() - 1}) {
    for (char c : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0'}) {
      std::string bad = token;
      bad[at] = c;
      EXPECT_FALSE(valid_body_token(bad)) << at << " " << int(c);
    }
    for (char c : {'0', '9', 'a', 'f'}) {
      std::string good = token;
      good[at] = c;
      EXPECT_TRUE(valid_body_token(good)) << at << " " << c;
    }
  }
  EXPECT_EQ(body_channels("12:" + token + ",x:" + token + ",7:short,:" + token + ",3:" + token),
            (std::vector<std::pair<uint64_t, std::string>>{{12, token}, {3, token}}));
  EXPECT_TRUE(body_channels("").empty());
  EXPECT_TRUE(body_channels("99999999999999999999999:" + token).empty());
}

TEST(Transport, CallsOnThePageChannelAreTakenWholeAndALongOneStops) {
  auto framed = [](const std::string& text) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((text.size() >> (8 * i)) & 0xff);
    return out + text;
  };
  const std::string both = framed(R"({"cmd":"a"})") + framed(std::string(300, 'x'));
  // Cut anywhere, the calls come whole and in order, once each.
  for (size_t cut = 0; cut <= both.size(); ++cut) {
    std::vector<std::string> got;
    auto take = [&got](std::string_view call) { got.emplace_back(call); };
    std::string in = both.substr(0, cut);
    ASSERT_TRUE(take_calls(in, take));
    in += both.substr(cut);
    ASSERT_TRUE(take_calls(in, take));
    EXPECT_EQ(got, (std::vector<std::string>{R"({"cmd":"a"})", std::string(300, 'x')})) << cut;
    EXPECT_TRUE(in.empty()) << cut;
  }
  // A call that claims more than the limit stops the reading; the calls before it were taken.
  std::vector<std::string> got;
  std::string in = framed("{}") + std::string("\xff\xff\xff\x7f", 4) + "x";
  EXPECT_FALSE(take_calls(in, [&got](std::string_view call) { got.emplace_back(call); }));
  EXPECT_EQ(got, (std::vector<std::string>{"{}"}));
}
