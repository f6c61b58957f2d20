// The store's id -> chat folder index: what the program changes is followed at once, and what
// people change by hand in the chats folder is found again.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/transcript.hpp"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::markdown_chat;

namespace {

const std::string kA = "d1000000-0000-4000-8000-00000000000a";
const std::string kB = "d1000000-0000-4000-8000-00000000000b";
const std::string kC = "d1000000-0000-4000-8000-00000000000c";

Json messages(StoreHarness& h, const std::string& id) { return h.ok("desktop_get_chat_messages", Json{{"chatId", id}}); }

}  // namespace

// Each hand change happens after the index was built (by a listing or by a lookup); the next
// per-chat command must see the folder as it now is.
TEST(ChatIndex, HandChangesAreFoundAgain) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& chats)> change;
    std::optional<std::string> a_text;  // what chat A then holds; nothing: reported missing
    bool build_by_listing;
  };
  const Case cases[] = {
      {"renamed", [](const fs::path& c) { fs::rename(c / "a", c / "renamed"); }, "hello", true},
      {"renamed, index built by a lookup", [](const fs::path& c) { fs::rename(c / "a", c / "renamed"); }, "hello",
       false},
      {"moved into a new category",
       [](const fs::path& c) {
         fs::create_directories(c / "topic" / "deeper");
         fs::rename(c / "a", c / "topic" / "deeper" / "a");
       },
       "hello", true},
      {"moved out of its category", [](const fs::path& c) { fs::rename(c / "cat" / "b", c / "b-was-a"); }, "", true},
      {"deleted", [](const fs::path& c) { fs::remove_all(c / "a"); }, std::nullopt, true},
      {"deleted, index built by a lookup", [](const fs::path& c) { fs::remove_all(c / "a"); }, std::nullopt, false},
      {"swapped with another chat's folder",
       [](const fs::path& c) {
         fs::rename(c / "a", c / "tmp");
         fs::rename(c / "cat" / "b", c / "a");
         fs::rename(c / "tmp", c / "cat" / "b");
       },
       "hello", true},
      {"its transcript given another chat's id (no folder renamed)",
       [](const fs::path& c) { write_chat(c / "a", kC, "now C"); }, std::nullopt, true},
      {"whole chats folder replaced",
       [](const fs::path& c) {
         fs::rename(c, c.parent_path() / "old-chats");
         write_chat(c / "elsewhere", kA, "fresh");
       },
       "fresh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHarness h;
    fs::path chats = h.activate() / "chats";
    write_chat(chats / "a", kA);
    write_chat(chats / "cat" / "b", kB, "bee");
    if (c.build_by_listing) {
      EXPECT_EQ(h.ok("desktop_list_chat_summaries").size(), 2u);
    } else {
      EXPECT_EQ(messages(h, kB)[0]["content"], "bee");
    }
    // "moved out of its category" moves B; the expectation is about B then.
    const bool about_b = std::string(c.what) == "moved out of its category";
    c.change(chats);
    Json got = messages(h, about_b ? kB : kA);
    if (c.a_text) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]["content"], about_b ? "bee" : *c.a_text);
      // Written where it now lives.
      h.ok("desktop_update_chat_message", Json{{"chatId", about_b ? kB : kA},
                                                {"messageId", "11111111-1111-4111-8111-111111111111"},
                                                {"content", "changed"}});
      EXPECT_EQ(messages(h, about_b ? kB : kA)[0]["content"], "changed");
    } else {
      EXPECT_EQ(got, Json::array());
      EXPECT_EQ(h.err("desktop_add_chat_message",
                      Json{{"chatId", kA}, {"id", nullptr}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}}),
                "chat not found");
      EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", kA}}),
                "could not find a conversation folder for that chat id");
    }
    // The listing agrees with the lookups.
    size_t listed = 0;
    for (const auto& s : h.ok("desktop_list_chat_summaries")) listed += s["id"] == kA;
    EXPECT_EQ(listed, c.a_text ? 1u : 0u);
  }
}

// A chat folder added by hand is found even when the index was built before it came.
TEST(ChatIndex, ChatsAddedByHandAreFound) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  EXPECT_EQ(messages(h, kA), Json::array());  // builds the index over an empty folder
  write_chat(chats / "topic" / "copied-in", kA, "copied");
  EXPECT_EQ(messages(h, kA)[0]["content"], "copied");
  // desktop_create_chat's check finds it as well, and never writes over it.
  EXPECT_EQ(h.ok("desktop_create_chat", Json{{"preferredChatId", kA}})["id"], kA);
  EXPECT_FALSE(fs::exists(chats / ("new-chat--" + kA)));
  write_chat(chats / "topic" / "second", kB, "second");
  EXPECT_EQ(h.ok("desktop_create_chat", Json{{"preferredChatId", kB}})["id"], kB);
  EXPECT_EQ(messages(h, kB)[0]["content"], "second");
}

// The program's own creates, renames, moves and deletes keep every id on a folder of its own.
TEST(ChatIndex, TwoIdsNeverShareAFolder) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  h.ok("desktop_create_chat", Json{{"preferredChatId", kA}});
  h.ok("desktop_create_chat", Json{{"preferredChatId", kB}});
  h.ok("desktop_list_chat_summaries");
  auto folder = [&](const std::string& id) { return resolve_chat_folder(chats, id).value(); };
  h.ok("desktop_touch_chat_meta", Json{{"chatId", kA}, {"title", "Plans"}});
  h.ok("desktop_set_chat_category_path", Json{{"chatId", kB}, {"path", {"Work"}}, {"manual", true}});
  const fs::path plans = *folder(kA);
  EXPECT_EQ(plans.parent_path(), chats);
  EXPECT_TRUE(plans.filename().string().starts_with("plans--")) << plans;
  EXPECT_EQ(folder(kB), chats / "work" / ("new-chat--" + kB));
  // B deleted, and a folder holding C's transcript given B's old folder name by hand: C is
  // found by its front matter, and B, which no transcript names, by that folder's name.
  h.ok("desktop_delete_chat", Json{{"chatId", kB}});
  EXPECT_EQ(folder(kB), std::nullopt);
  write_chat(chats / "work" / ("new-chat--" + kB), kC, "c");
  EXPECT_EQ(folder(kC), chats / "work" / ("new-chat--" + kB));
  EXPECT_EQ(folder(kB), chats / "work" / ("new-chat--" + kB));
  EXPECT_EQ(messages(h, kC)[0]["content"], "c");
  fs::remove_all(chats / "work");
  // A folder named for one id whose transcript reads but names none is found by its name.
  spit(chats / ("loose--" + kB) / "conversation.md", "no front matter");
  EXPECT_EQ(folder(kB), chats / ("loose--" + kB));
  EXPECT_EQ(folder(kA), plans);
  // A re-created chat gets a folder of its own.
  h.ok("desktop_delete_chat", Json{{"chatId", kA}});
  h.ok("desktop_create_chat", Json{{"preferredChatId", kA}});
  EXPECT_EQ(folder(kA), chats / ("new-chat--" + kA));
  std::set<fs::path> seen;
  for (const auto& id : {kA, kB}) EXPECT_TRUE(seen.insert(*folder(id)).second) << id;
}

// Hand repairs and edits made after the index was built (by a listing or by a lookup of another
// chat), none of which changes a folder the index watches: each lookup answers what walking the
// chats folder answers (by front-matter id, then by a folder name ending in the full id).
TEST(ChatIndex, LookupsAnswerWhatTheWalkAnswers) {
  const std::string broken_front = "---\nchatId: [\n---\n\nnot a transcript\n";
  const std::string unclosed = "---\nchatId: " + kA +
                               "\ntitle: T\ncreatedAt: 2025-01-01T00:00:00.000Z\nupdatedAt: 2025-01-01T00:00:00.000Z\n"
                               "---\n\n## user \xc2\xb7 11111111-1111-4111-8111-111111111111 \xc2\xb7 "
                               "2025-01-01T00:00:00.000Z\n\n~~~\nno closing fence\n";
  struct Case {
    const char* what;
    std::function<void(const fs::path& chats)> before;  // the folders as the index first sees them
    std::function<void(const fs::path& chats)> change;  // by hand, afterwards
    std::optional<std::string> a_text;                  // what chat A then reads; nothing: not found
  };
  auto first_of_two = [](const fs::path& chats) {
    // The walk's order of two sibling folders is the file system's; the first is the one damaged.
    auto leaves = collect_conversation_leaf_dirs(chats).value();
    return leaves.front().filename() == "one" ? std::pair{"one", "two"} : std::pair{"two", "one"};
  };
  const Case cases[] = {
      {"a transcript repaired in place",
       [&](const fs::path& c) { spit(c / "notes" / "conversation.md", broken_front); },
       [](const fs::path& c) { write_chat(c / "notes", kA, "repaired"); }, "repaired"},
      {"a transcript whose chatId was edited in place",
       [](const fs::path& c) { write_chat(c / "notes", kC, "was C"); },
       [](const fs::path& c) { write_chat(c / "notes", kA, "now A"); }, "now A"},
      {"a folder named for the id whose transcript names another id",
       [](const fs::path& c) { write_chat(c / ("renamed--" + kA), kC, "C's text"); }, [](const fs::path&) {},
       "C's text"},
      {"two folders with one id, the first damaged",
       [&](const fs::path& c) {
         write_chat(c / "one", kA, "readable");
         write_chat(c / "two", kA, "readable");
       },
       [&](const fs::path& c) { spit(c / first_of_two(c).first / "conversation.md", unclosed); }, "readable"},
      {"a transcript of invalid UTF-8, repaired",
       [](const fs::path& c) { write_chat(c / "topic--d10000", kA, "bad \xff byte"); },
       [](const fs::path& c) { write_chat(c / "topic--d10000", kA, "good again"); }, "good again"},
      {"a transcript given another chat's id in place", [](const fs::path& c) { write_chat(c / "notes", kA); },
       [](const fs::path& c) { write_chat(c / "notes", kC, "now C"); }, std::nullopt},
  };
  for (bool by_listing : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_listing ? ", index built by a listing" : ", index built by a lookup"));
      StoreHarness h;
      fs::path chats = h.activate() / "chats";
      write_chat(chats / "other", kB, "bee");
      c.before(chats);
      if (by_listing) {
        h.ok("desktop_list_chat_summaries");
      } else {
        EXPECT_EQ(messages(h, kB)[0]["content"], "bee");
      }
      if (std::string(c.what) == "a transcript of invalid UTF-8, repaired") {
        EXPECT_EQ(messages(h, kA), Json::array());
      }
      c.change(chats);
      Json got = messages(h, kA);
      if (!c.a_text) {
        EXPECT_EQ(got, Json::array());
        EXPECT_EQ(h.err("desktop_delete_chat", Json{{"chatId", kA}}),
                  "could not find a conversation folder for that chat id");
        continue;
      }
      if (got.size() != 1u || got[0]["content"] != *c.a_text) {
        ADD_FAILURE() << "chat A read " << got.dump();
        continue;
      }
      // And again, now answered by the mended index; a change is written where the chat lives.
      h.ok("desktop_update_chat_message",
           Json{{"chatId", kA}, {"messageId", "11111111-1111-4111-8111-111111111111"}, {"content", "changed"}});
      EXPECT_EQ(messages(h, kA)[0]["content"], "changed");
      EXPECT_EQ(messages(h, kB)[0]["content"], "bee");
    }
  }
}

// Links to folders and files are followed wherever they lead; a folder reached a second time is
// not entered again, so a loop ends and a chat linked twice is one chat.
TEST(ChatWalk, LinksAreFollowedAndLoopsEnd) {
  StoreHarness h;
  fs::path root = h.activate();
  fs::path chats = root / "chats";
  // A chat folder kept outside the data folder, linked in; a transcript that is a link to a file.
  write_chat(h.base / "elsewhere" / "kept", kA, "kept outside");
  fs::create_directories(chats / "work");
  fs::create_directory_symlink(h.base / "elsewhere" / "kept", chats / "work" / "linked");
  write_chat(h.base / "files" / "b", kB, "linked file");
  fs::create_directories(chats / "b-chat");
  fs::create_symlink(h.base / "files" / "b" / "conversation.md", chats / "b-chat" / "conversation.md");
  // The same chat folder linked twice, a category linked twice, and a link back up the tree.
  write_chat(chats / "topics" / "c", kC, "see");
  fs::create_directory_symlink(chats / "topics", chats / "topics-again");
  fs::create_directory_symlink(h.base / "elsewhere" / "kept", chats / "kept-again");
  fs::create_directory_symlink(chats, chats / "topics" / "up");
  fs::create_directory_symlink(h.base / "nowhere", chats / "dangling");
  std::map<std::string, int> listed;
  for (const auto& s : h.ok("desktop_list_chat_summaries")) ++listed[s["id"].get<std::string>()];
  EXPECT_EQ(listed, (std::map<std::string, int>{{kA, 1}, {kB, 1}, {kC, 1}}));
  EXPECT_EQ(collect_conversation_leaf_dirs(chats).value().size(), 3u);
  EXPECT_EQ(messages(h, kA)[0]["content"], "kept outside");
  EXPECT_EQ(messages(h, kB)[0]["content"], "linked file");
  h.ok("desktop_add_chat_message",
       Json{{"chatId", kA}, {"id", nullptr}, {"role", "assistant"}, {"content", "reply"}, {"timestamp", 9}});
  EXPECT_NE(slurp(h.base / "elsewhere" / "kept" / "conversation.md").find("reply"), std::string::npos);
  EXPECT_EQ(h.ok("desktop_get_chat_messages", Json{{"chatId", kC}})[0]["content"], "see");
}
