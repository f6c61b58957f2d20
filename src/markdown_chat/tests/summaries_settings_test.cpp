/*
 * Checks the chat list and the per-chat settings by sending named commands to a store and
 * comparing the JSON replies, and often the bytes left on disk, with expected values. The summary
 * tests mostly write conversation.md files straight into the chats folder and then list them, so
 * the listing has to cope with files it did not make. The settings tests create a chat by command,
 * change it by command and read its file back. Each test builds its own StoreHarness, and
 * activate() has to run before there is a folder to put chats in. A listing can itself rewrite a
 * transcript, so the order of listing and reading matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "harness.hpp"
#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/chat_walk.hpp"
#include "markdown_chat/transcript.hpp"
#include "time_limit.hpp"
#include "velmora/core/rfc3339.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;
using namespace velmora::markdown_chat;

namespace {

// The first digits matter: folder names further down end in a1b2c3 or A1B2C3D4, and the rename
// test relies on these matching the start of this id.
const std::string kId = "a1b2c3d4-0000-4000-8000-000000000001";
const std::string kMsg = "11111111-1111-4111-8111-111111111111";

// Builds the file with the production renderer. The opening --- is followed directly by a key, so
// the first "---\n\n" is the closing line, and extra_yaml goes in just before it. The extra text
// must therefore end with its own line feed, or the closing --- would join its last line.
std::string transcript(const std::string& id, const std::string& title, const std::string& updated,
                       std::vector<ChatMessage> messages = {}, const std::string& extra_yaml = "") {
  std::string text = render_chat_markdown({id, title, "2025-01-01T00:00:00.000Z", updated}, messages);
  if (!extra_yaml.empty()) text.insert(text.find("---\n\n"), extra_yaml);
  return text;
}

// Writes n in hexadecimal at both ends, so 50 gives 00000032-0000-4000-8000-000000000032. An id is
// 36 characters, which with the final zero fits the 40-byte buffer.
std::string id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

}  // namespace

// Having no active folder, and having one whose chats folder is gone, both give an empty array and
// not an error.
TEST(ChatSummaries, EmptyCases) {
  StoreHarness h;
  EXPECT_EQ(h.ok("desktop_list_chat_summaries"), Json::array());
  fs::path root = h.activate();
  fs::remove_all(root / "chats");
  EXPECT_EQ(h.ok("desktop_list_chat_summaries"), Json::array());
}

// A named pipe where a transcript belongs is passed over; opening it must not wait for a writer.
TEST(ChatSummaries, PipeNamedConversationMdNeverHangs) {
  StoreHarness h;
  fs::path root = h.activate();
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  fs::create_directories(root / "chats" / "piped");
  ASSERT_EQ(::mkfifo((root / "chats" / "piped" / "conversation.md").c_str(), 0600), 0);
  // Declared outside the timed block so that the replies can be checked once it has finished.
  Json listed, found;
  // The time limit turns a blocked open into a failed check. Both paths are tried: the listing,
  // and a create with an id that exists already, which has to look that chat up.
  ASSERT_TRUE(velmora::testing::finishes_within(std::chrono::seconds(5), [&] {
    listed = h.ok("desktop_list_chat_summaries");
    found = h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  })) << "a pipe named conversation.md hung the chat list";
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kId);
  EXPECT_EQ(found["id"], kId);
}

// Six folders are written and four are listed. Newest first gives Exact, then Long and Empty in a
// tie, then Blank, whose time does not parse.
TEST(ChatSummaries, RecordsPreviewsAndOrder) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  // These sit on either side of the 72-character limit. c73 is one too long; c72 is 71 letters and
  // a two-byte é, so 72 characters in 73 bytes, and a cut that counted bytes would wrongly shorten
  // it.
  std::string c73(73, 'x'), c72 = std::string(71, 'y') + "\xc3\xa9";
  // The message at time 5 stands before the one at time 1, so the preview has to go by time and
  // not by place in the file.
  spit(chats / "a" / "conversation.md",
       transcript(id_n(1), "Long", "2025-03-01T00:00:00.000Z",
                  {{kMsg, "user", c73, 5}, {kMsg, "assistant", "earlier", 1}}));
  // The blanks around c72 must be trimmed before the length is measured, or the text would count
  // as too long.
  spit(chats / "b" / "conversation.md",
       transcript(id_n(2), "Exact", "2025-03-02T00:00:00.000Z", {{kMsg, "user", "  " + c72 + "\n", 5}},
                  "categoryPath:\n- Work\ncategoryPathManual: true\ncategoryAutoAtUserTurns: 2\nscheduleHub: true\n"));
  // The category and hub values here are empty, false or zero, and the expected record for this
  // chat has none of those keys. An unreadable update time counts as 0, which puts the chat last.
  spit(chats / "c" / "conversation.md",
       transcript(id_n(3), "Blank", "not a time", {{kMsg, "user", "first", 1}, {kMsg, "user", "second", 1}, {kMsg, "user", "   ", 1}},
                  "categoryPath: []\ncategoryPathManual: false\ncategoryAutoAtUserTurns: 0\nscheduleHub: false\n"));
  // Neither this file nor the one without an id may be listed. The second carries the latest date
  // of the six, so it would show up at the front if it slipped through.
  spit(chats / "broken" / "conversation.md", "no front matter here");
  spit(chats / "no-id" / "conversation.md", transcript("", "No id", "2025-03-09T00:00:00.000Z"));
  spit(chats / "d" / "conversation.md", transcript(id_n(4), "Empty", "2025-03-01T00:00:00.000Z"));

  Json list = h.ok("desktop_list_chat_summaries");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // 1740873600000 is 2025-03-02T00:00:00Z in milliseconds. The whole record is compared, so an
  // extra key fails as well as a missing one.
  EXPECT_EQ(list[0], (Json{{"id", id_n(2)}, {"title", "Exact"}, {"updatedAt", 1740873600000}, {"preview", c72},
                           {"expiresAt", nullptr}, {"categoryPath", {"Work"}}, {"categoryPathManual", true},
                           {"categoryAutoAtUserTurns", 2}, {"scheduleHub", true}}));
  // 73 letters become 72 and an ellipsis; the ellipsis comes on top of the 72.
  EXPECT_EQ(list[1]["preview"], std::string(72, 'x') + "\xe2\x80\xa6");
  // Of equal times the message standing last wins, and a blank one gives an empty preview.
  EXPECT_EQ(list[3], (Json{{"id", id_n(3)}, {"title", "Blank"}, {"updatedAt", 0}, {"preview", ""}, {"expiresAt", nullptr}}));
  // Equal times keep the order in which the folders were walked.
  auto leaves = collect_conversation_leaf_dirs(chats).value();
  // The expected order of the tied pair is taken from the walk itself, because the order in which
  // a directory yields its entries is not fixed.
  std::vector<std::string> walked;
  for (const auto& leaf : leaves) {
    std::string n = leaf.filename().string();
    if (n == "a" || n == "d") walked.push_back(n == "a" ? id_n(1) : id_n(4));
  }
  EXPECT_EQ((std::vector<std::string>{list[1]["id"], list[2]["id"]}), walked);
}

// The preview is the latest message's content, trimmed and cut at 72 characters, whatever it
// holds; only the interface's own trailer is left out (no one wrote it, the page never shows it).
TEST(ChatSummaries, PreviewIsTheLatestMessageAsWritten) {
  const std::string kReply = "22222222-2222-4222-8222-222222222222";
  const std::string thinking = "Let me weigh this first.\n\n<!-- velmora:thinking-end -->\n\nTides follow the moon.";
  // Pairs of message content and expected preview. The follow-up question holding "<!--" inside
  // its JSON shows that a trailer's start cannot be found by looking for the last comment opening.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  \n\t ", ""},
      {thinking, thinking.substr(0, 72) + "\u2026"},
      {"<think>User greets me.</think>Hello there", "<think>User greets me.</think>Hello there"},
      {"Only thoughts\n\n<!-- velmora:thinking-end -->", "Only thoughts\n\n<!-- velmora:thinking-end -->"},
      {"Answer.\n\n<!-- velmora-meta: {\"followUpQuestions\":[\"Why <!-- x?\"]} -->", "Answer."},
      {"Question?\n\n<!-- velmora-user-meta: {\"attachments\":[]} -->\n", "Question?"},
      {"<!-- velmora-meta: {\"model\":\"m\"} -->", ""},
      {"Explain <!-- a comment --> in HTML", "Explain <!-- a comment --> in HTML"},
      // A message that quotes a trailer's opening before its own trailer is all message.
      {"Write <!-- velmora-meta: { then the rest.\n\n<!-- velmora-meta: {\"model\":\"m\"} -->", "Write <!-- velmora-meta: { then the rest."},
      {"Quote <!-- velmora-user-meta: {\"a\":1} in it\n\n<!-- velmora-user-meta: {\"attachments\":[]} -->", "Quote <!-- velmora-user-meta: {\"a\":1} in it"},
      // No comment of the names reads: cut at the first, as before.
      {"Text <!-- velmora-meta: {broken} -->", "Text"},
  };
  // A new store for each pair lets the same chat id and folder be used again without anything left
  // from the pair before.
  for (const auto& [content, preview] : cases) {
    StoreHarness h;
    fs::path chats = h.activate() / "chats";
    // The reply is at time 2 and the question at time 1, so the content under test is the latest
    // message, even when it is blank.
    spit(chats / "a" / "conversation.md",
         transcript(kId, "T", "2025-03-01T00:00:00.000Z",
                    {{kMsg, "user", "Why do tides happen?", 1}, {kReply, "assistant", content, 2}}));
    Json list = h.ok("desktop_list_chat_summaries");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["preview"], preview) << content;
    // Creating a chat with an id in use returns the existing chat's record, and its preview must
    // agree with the listing.
    EXPECT_EQ(h.ok("desktop_create_chat", {{"preferredChatId", kId}})["preview"], preview) << content;
  }
}

TEST(ChatSummaries, FolderRenamedByHandGivesTheTitle) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  // The folder ends in the first six digits of kId, and its slug matches the title. The other chat
  // is dated 2020, so the chat being renamed stays at list[0] throughout.
  spit(chats / "my-topic--a1b2c3" / "conversation.md", transcript(kId, "My topic", "2025-03-01T00:00:00.000Z"));
  spit(chats / "other" / "conversation.md", transcript(id_n(9), "Other", "2020-01-01T00:00:00.000Z"));
  // Unchanged names adopt nothing.
  Json list = h.ok("desktop_list_chat_summaries");
  EXPECT_EQ(list[0]["title"], "My topic");

  // The id ending matches with six digits or eight and in either letter case; both slugs become
  // the title "Project Plan".
  for (const char* renamed : {"project-plan--a1b2c3", "Project-Plan--A1B2C3D4"}) {
    // Just one folder has "--" in its name. Should the iteration meet it again under its new name,
    // renaming it to itself changes nothing.
    for (auto& e : fs::directory_iterator(chats))
      if (e.path().filename().string().find("--") != std::string::npos) fs::rename(e.path(), chats / renamed);
    // Reset the title so each name is adopted afresh.
    std::string text = transcript(kId, "My topic", "2025-03-01T00:00:00.000Z");
    spit(chats / renamed / "conversation.md", text);
    // Adopting a title also stamps the chat with the current time. Taking the clock first gives a
    // lower bound that the 2025 date in the file cannot meet.
    int64_t before = core::now_ms();
    list = h.ok("desktop_list_chat_summaries");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], kId) << renamed;
    EXPECT_EQ(list[0]["title"], "Project Plan") << renamed;
    EXPECT_GE(list[0]["updatedAt"].get<int64_t>(), before);
    // The adopted title has to be in the file too, not just in the reply.
    std::string rewritten = slurp(chats / renamed / "conversation.md");
    EXPECT_EQ(parse_chat_markdown(rewritten)->front.title, "Project Plan");
    h.ok("desktop_list_chat_summaries");
    EXPECT_EQ(slurp(chats / renamed / "conversation.md"), rewritten) << "a second listing changes nothing";
  }

  // A title edited by hand loses to the folder's slug.
  fs::path folder = chats / "Project-Plan--A1B2C3D4";
  // The folder still has the second name from the loop, so its slug applies again and replaces the
  // title written here.
  spit(folder / "conversation.md", transcript(kId, "Edited by hand", "2025-03-01T00:00:00.000Z"));
  EXPECT_EQ(h.ok("desktop_list_chat_summaries")[0]["title"], "Project Plan");
  // Without the id ending the folder name means nothing.
  fs::rename(folder, chats / "notes");
  // The file is written afresh because the listing before this one replaced the title in it.
  spit(chats / "notes" / "conversation.md", transcript(kId, "Edited by hand", "2025-03-01T00:00:00.000Z"));
  EXPECT_EQ(h.ok("desktop_list_chat_summaries")[0]["title"], "Edited by hand");
}

// With many chats in a folder their transcripts are read, and their records written, on several
// threads. The list is the one a single reader gives: each chat's record as its transcript alone
// gives it, the newest first and, at equal times, in the order the walk meets the folders;
// transcripts that do not read are left out as before; and every chat listed is found afterwards
// (the listing rebuilt the index).
TEST(ChatSummaries, ManyChatsReadTogetherListAsOneReaderDoes) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  // Counts what should be listed: 600 less 35 multiples of 17 and 31 multiples of 19, plus one for
  // 323, which is a multiple of both, makes 535.
  size_t readable = 0;
  for (int n = 1; n <= 600; ++n) {
    // A third in a category folder; every fifth at the same time; one renamed by hand.
    fs::path dir = n % 3 == 0 ? chats / "Work" / ("chat-" + std::to_string(n)) : chats / ("chat-" + std::to_string(n));
    // 50 is 0x32, so id_n(50) starts with 00000032 and matches this folder ending. The number is a
    // multiple of neither 17 nor 19, so its transcript reads.
    if (n == 50) dir = chats / "project-plan--00000032";
    char updated[32];
    // Hour and minute come from n, so these times differ from chat to chat: 61 gives 01:01 and 600
    // gives 10:00.
    std::snprintf(updated, sizeof updated, "2025-03-01T%02d:%02d:00.000Z", n / 60, n % 60);
    std::string text =
        transcript(id_n(n), "Chat " + std::to_string(n), n % 5 == 0 ? "2025-02-01T00:00:00.000Z" : updated,
                   {{kMsg, "user", "message " + std::to_string(n), 5}});
    // Two kinds of unreadable file: one without front matter, and one whose front matter holds the
    // byte 0xff, which is not valid UTF-8.
    if (n % 17 == 0)
      text = "no front matter here";
    else if (n % 19 == 0)
      text.insert(text.find("---\n\n"), "note: \xff\n");
    readable += n % 17 != 0 && n % 19 != 0;
    spit(dir / "conversation.md", text);
  }
  // This listing must come before the single reader's pass, because it rewrites chat 50 with a new
  // title and time.
  const Json list = h.ok("desktop_list_chat_summaries");
  ASSERT_EQ(list.size(), readable);

  // One reader's list, taken after the listing adopted the hand-made name's title.
  std::vector<ChatSummary> one;
  std::set<std::pair<dev_t, ino_t>> open;
  std::string text;
  // The callback returns false for each leaf, whether it read or not, and the comparison below
  // needs the walk to carry on past each of them.
  ASSERT_TRUE(store_detail::walk(chats, open, [&](const store_detail::Leaf& leaf) {
    if (!store_detail::read_leaf_text(leaf, text)) return false;
    if (auto s = chat_summary_from_markdown(text)) one.push_back(*s);
    return false;
  }));
  // The sort must be stable: every fifth chat has the same time, and those have to stay in walk
  // order.
  std::stable_sort(one.begin(), one.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated_at > b.updated_at; });
  Json want = Json::array();
  for (const auto& s : one) want.push_back(s.to_json());
  EXPECT_EQ(list, want);
  // Chat 50 was written with the shared February date, older than the March ones, and leads the
  // list only because adopting its folder name gave it the current time.
  EXPECT_EQ(list[0]["id"], id_n(50));
  EXPECT_EQ(list[0]["title"], "Project Plan");

  for (const auto& chat : list)
    EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", chat["id"]}}).size(), 1u) << chat["id"];
}

TEST(ChatSettings, SearchSwitchAndDepth) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  // A new chat's folder is its title slug, two hyphens and the full id.
  fs::path file = chats / ("new-chat--" + kId) / "conversation.md";
  // Kept to show at the end that changing search settings does not move the chat's update time.
  std::string updated = parse_chat_markdown(slurp(file))->front.updated_at;

  // Search is on by default. Switching it off writes a line, and switching it on again removes the
  // line, so the default is stored as no key at all.
  EXPECT_EQ(h.ok("desktop_get_chat_search_enabled", Json{{"chatId", kId}}), true);
  h.ok("desktop_set_chat_search_enabled", Json{{"chatId", kId}, {"enabled", false}});
  EXPECT_NE(slurp(file).find("\nsearchEnabled: false\n"), std::string::npos);
  EXPECT_EQ(h.ok("desktop_get_chat_search_enabled", Json{{"chatId", kId}}), false);
  h.ok("desktop_set_chat_search_enabled", Json{{"chatId", kId}, {"enabled", true}});
  EXPECT_EQ(slurp(file).find("searchEnabled"), std::string::npos);

  EXPECT_EQ(h.ok("desktop_get_chat_search_experience", Json{{"chatId", kId}}), Json());
  struct Case { Json value; Json stored; };
  // Values are trimmed and lower-cased, "FAST" is stored as "expert", and a blank or null clears
  // the setting. The blank comes after "expert", so there is something to clear.
  const Case cases[] = {{" Research ", "research"}, {"FAST", "expert"}, {"expert", "expert"}, {"  ", nullptr},
                        {nullptr, nullptr}};
  for (const auto& c : cases) {
    h.ok("desktop_set_chat_search_experience", Json{{"chatId", kId}, {"value", c.value}});
    EXPECT_EQ(h.ok("desktop_get_chat_search_experience", Json{{"chatId", kId}}), c.stored) << c.value;
  }
  h.ok("desktop_set_chat_search_experience", Json{{"chatId", kId}, {"value", "research"}});
  // A valid value is stored first, so that a refused one can be shown to leave the file byte for
  // byte as it was.
  std::string before = slurp(file);
  EXPECT_EQ(h.err("desktop_set_chat_search_experience", Json{{"chatId", kId}, {"value", "deep"}}),
            "search experience must be \"expert\", \"research\", or null");
  // With both the id and the value wrong, the value's error is the one reported.
  EXPECT_EQ(h.err("desktop_set_chat_search_experience", Json{{"chatId", "bad id"}, {"value", "deep"}}),
            "search experience must be \"expert\", \"research\", or null");
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(parse_chat_markdown(before)->front.updated_at, updated);

  // A well-formed id without a chat: defaults for getters, "chat not found" for setters.
  const std::string none = "b1b2c3d4-0000-4000-8000-000000000001";
  EXPECT_EQ(h.ok("desktop_get_chat_search_enabled", Json{{"chatId", none}}), true);
  EXPECT_EQ(h.ok("desktop_get_chat_search_experience", Json{{"chatId", none}}), Json());
  EXPECT_EQ(h.err("desktop_set_chat_search_enabled", Json{{"chatId", none}, {"enabled", false}}), "chat not found");
  EXPECT_EQ(h.err("desktop_set_chat_search_experience", Json{{"chatId", none}, {"value", "expert"}}), "chat not found");
  // The search getters do not trim the id, so one leading space is refused.
  for (const char* cmd : {"desktop_get_chat_search_enabled", "desktop_get_chat_search_experience"})
    EXPECT_EQ(h.err(cmd, Json{{"chatId", " " + kId}}), "invalid chat id");
}

TEST(ChatSettings, ScheduleHubAndScheduledState) {
  StoreHarness h;
  const std::string none = "b1b2c3d4-0000-4000-8000-000000000001";
  // The id is checked before the data folder: without a folder a bad id is still called invalid,
  // and a good one gets the folder error.
  EXPECT_EQ(h.err("desktop_set_chat_schedule_hub", Json{{"chatId", "x"}, {"hub", true}}), "invalid chat id");
  EXPECT_EQ(h.err("desktop_set_chat_schedule_hub", Json{{"chatId", kId}, {"hub", true}}),
            "chat data folder is not configured");
  fs::path chats = h.activate() / "chats";
  h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
  fs::path folder = chats / ("new-chat--" + kId);
  // Unlike the search getters, this command accepts blanks around the id.
  h.ok("desktop_set_chat_schedule_hub", Json{{"chatId", " " + kId + " "}, {"hub", true}});
  EXPECT_NE(slurp(folder / "conversation.md").find("\nscheduleHub: true\n"), std::string::npos);
  h.ok("desktop_set_chat_schedule_hub", Json{{"chatId", kId}, {"hub", false}});
  EXPECT_EQ(slurp(folder / "conversation.md").find("scheduleHub"), std::string::npos);
  EXPECT_EQ(h.err("desktop_set_chat_schedule_hub", Json{{"chatId", none}, {"hub", true}}), "chat not found");

  // Scheduled state: default without a file (none created), text stored unchanged otherwise.
  fs::remove(folder / "scheduled.json");
  EXPECT_EQ(h.ok("desktop_get_conversation_scheduled_state", Json{{"chatId", kId}}), default_scheduled_state_json());
  EXPECT_FALSE(fs::exists(folder / "scheduled.json"));
  EXPECT_EQ(h.ok("desktop_get_conversation_scheduled_state", Json{{"chatId", none}}), default_scheduled_state_json());
  // Text that is not JSON goes in and comes back unchanged, so the store does not parse the state.
  h.ok("desktop_set_conversation_scheduled_state", Json{{"chatId", " " + kId}, {"stateJson", "not { json"}});
  EXPECT_EQ(slurp(folder / "scheduled.json"), "not { json");
  EXPECT_FALSE(fs::exists(folder / "scheduled.md.tmp"));
  EXPECT_EQ(h.ok("desktop_get_conversation_scheduled_state", Json{{"chatId", kId}}), "not { json");
  // Reading the state of an unknown chat gives the default, but writing it is an error, since
  // there is no folder to hold the file.
  EXPECT_EQ(h.err("desktop_set_conversation_scheduled_state", Json{{"chatId", none}, {"stateJson", "{}"}}),
            "could not find a conversation folder for that chat id");
  // A blank id counts as missing for the scheduled-state commands, while the search getter checked
  // last calls it invalid.
  for (const char* cmd : {"desktop_get_conversation_scheduled_state", "desktop_set_conversation_scheduled_state"})
    EXPECT_EQ(h.err(cmd, Json{{"chatId", "   "}, {"stateJson", "{}"}}), "missing chat id");
  EXPECT_EQ(h.err("desktop_get_chat_search_enabled", Json{{"chatId", "   "}}), "invalid chat id");
}
