// The chat list's token: a listing given the token of the list the page holds answers only
// "unchanged" while nothing it would read changed, and every change made by hand or by the
// program gives the full list again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "harness.hpp"
#include "markdown_chat/chat_walk.hpp"
#include "markdown_chat/transcript.hpp"

using namespace velmora;
using namespace velmora::test;
using namespace velmora::markdown_chat;

namespace {

const std::string kA = "e1000000-0000-4000-8000-00000000000a";
const std::string kB = "e1000000-0000-4000-8000-00000000000b";
const std::string kC = "e1000000-0000-4000-8000-00000000000c";
const std::string kD = "e1000000-0000-4000-8000-00000000000d";

// Sets a path's modification time back to what it was (its change time still moves on).
struct KeepTime {
  fs::path path;
  struct timespec times[2];
  explicit KeepTime(fs::path p) : path(std::move(p)) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
  }
  ~KeepTime() { EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0); }
};

// A short settle time for the tests (the files are made just before), and a pause longer than
// it and than any file system clock tick after making them.
struct ShortSettle {
  int64_t before = store_detail::set_list_settle_ns(20'000'000);
  ~ShortSettle() { store_detail::set_list_settle_ns(before); }
  static void pass() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }
};

Json list_since(StoreHarness& h, const std::string& token) {
  return h.ok("desktop_list_chat_summaries", Json{{"listToken", token}});
}

}  // namespace

TEST(ChatListToken, UnchangedOnlyForTheLastListingOfTheSameFolder) {
  ShortSettle settle;
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  write_chat(chats / "a", kA);
  write_chat(chats / "work" / "b", kB);
  ShortSettle::pass();
  const Json plain = h.ok("desktop_list_chat_summaries");
  ASSERT_EQ(plain.size(), 2u);

  const Json first = list_since(h, "");
  const std::string token = first["listToken"];
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(first["chats"], plain);
  EXPECT_FALSE(first.contains("unchanged"));
  EXPECT_EQ(list_since(h, token), (Json{{"listToken", token}, {"unchanged", true}}));
  // The reply without the argument is the list itself, whatever tokens were given out.
  EXPECT_EQ(result_text(h.ok("desktop_list_chat_summaries")), result_text(plain));

  // A token that is not the last listing's gets the list.
  EXPECT_TRUE(list_since(h, "0123456789abcdef").contains("chats"));
  const Json again = list_since(h, "");
  EXPECT_NE(again["listToken"], token);
  EXPECT_TRUE(list_since(h, token).contains("chats"));

  // Another data folder: its own list, even for the last token.
  const std::string last = list_since(h, "")["listToken"];
  fs::path other = h.base / "other";
  write_chat(other / "chats" / "c", kC);
  ShortSettle::pass();
  h.ok("desktop_set_chat_root", Json{{"path", other.string()}, {"migrateFrom", nullptr}});
  const Json there = list_since(h, last);
  ASSERT_EQ(there["chats"].size(), 1u);
  EXPECT_EQ(there["chats"][0]["id"], kC);
}

// Each change comes after a listing whose token the page holds; the next listing with that
// token must give the whole list as it now is.
TEST(ChatListToken, EveryChangeGivesTheListAgain) {
  struct Case {
    const char* what;
    std::function<void(StoreHarness&, const fs::path& chats)> change;
    bool same_list = false;  // the chats' summaries do not show it (folder names, categories by hand)
  };
  const Case cases[] = {
      {"transcript edited in place, same size, modification time put back",
       [](StoreHarness&, const fs::path& c) {
         KeepTime keep(c / "a" / "conversation.md");
         KeepTime folder(c / "a");
         std::string text = slurp(c / "a" / "conversation.md");
         text.replace(text.find("hello"), 5, "HELLO");
         int fd = ::open((c / "a" / "conversation.md").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
         ::close(fd);
       }},
      {"transcript edited, longer", [](StoreHarness&, const fs::path& c) { write_chat(c / "a", kA, "hello again"); }},
      {"transcript replaced as editors save (new file renamed over it)",
       [](StoreHarness&, const fs::path& c) {
         spit(c / "a" / ".conversation.md.swp", one_message_transcript(kA, "saved"));
         fs::rename(c / "a" / ".conversation.md.swp", c / "a" / "conversation.md");
       }},
      {"transcript deleted", [](StoreHarness&, const fs::path& c) { fs::remove(c / "a" / "conversation.md"); }},
      {"chat folder renamed", [](StoreHarness&, const fs::path& c) { fs::rename(c / "a", c / "renamed"); }, true},
      {"chat folder renamed, the folder's time put back",
       [](StoreHarness&, const fs::path& c) {
         KeepTime keep(c);
         fs::rename(c / "a", c / "renamed");
       }, true},
      {"chat folder renamed to a new title", [](StoreHarness&, const fs::path& c) { fs::rename(c / "a", c / ("trip-notes--" + kA)); }},
      {"chat folder moved into a category", [](StoreHarness&, const fs::path& c) { fs::rename(c / "a", c / "work" / "a"); }, true},
      {"chat folder moved out of its category", [](StoreHarness&, const fs::path& c) { fs::rename(c / "work" / "b", c / "b"); }, true},
      {"chat folder deleted", [](StoreHarness&, const fs::path& c) { fs::remove_all(c / "work" / "b"); }},
      {"chat folder added by hand", [](StoreHarness&, const fs::path& c) { write_chat(c / "copied-in", kC, "copied"); }},
      {"chat folder added inside a category",
       [](StoreHarness&, const fs::path& c) { write_chat(c / "work" / "deeper" / "d", kD, "deep"); }},
      {"category folder renamed", [](StoreHarness&, const fs::path& c) { fs::rename(c / "work", c / "jobs"); }, true},
      {"whole chats folder replaced",
       [](StoreHarness&, const fs::path& c) {
         fs::rename(c, c.parent_path() / "old-chats");
         write_chat(c / "elsewhere", kC, "fresh");
       }},
      {"a message added by the program",
       [](StoreHarness& h, const fs::path&) {
         h.ok("desktop_add_chat_message",
              Json{{"chatId", kB}, {"id", nullptr}, {"role", "assistant"}, {"content", "reply"}, {"timestamp", 9}});
       }},
  };
  ShortSettle settle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHarness h;
    fs::path chats = h.activate() / "chats";
    write_chat(chats / "a", kA);
    write_chat(chats / "work" / "b", kB, "bee");
    ShortSettle::pass();
    const Json before = list_since(h, "");
    const std::string token = before["listToken"];
    ASSERT_EQ(list_since(h, token)["unchanged"], true);

    c.change(h, chats);
    const Json after = list_since(h, token);
    ASSERT_TRUE(after.contains("chats")) << after.dump();
    EXPECT_NE(after["listToken"], token);
    if (!c.same_list) {
      EXPECT_NE(after["chats"], before["chats"]);
    }
    EXPECT_EQ(after["chats"], h.ok("desktop_list_chat_summaries"));
  }
}

// A change right after a listing can leave the same times (one clock tick of the file system):
// a listing that read something changed just before it is never taken as unchanged.
TEST(ChatListToken, FreshChangesAreNeverTakenAsUnchanged) {
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  write_chat(chats / "a", kA);
  const std::string token = list_since(h, "")["listToken"];
  EXPECT_TRUE(list_since(h, token).contains("chats"));
}

// Links inside the chats folder lead to folders whose changes do not show in the folders the
// listing entered: a listing that met one is always given whole.
TEST(ChatListToken, ListingsThroughLinksAreAlwaysGivenWhole) {
  ShortSettle settle;
  StoreHarness h;
  fs::path root = h.activate();
  write_chat(root / "chats" / "a", kA);
  write_chat(root / "kept" / "b", kB);
  fs::create_directory_symlink(root / "kept", root / "chats" / "linked");
  ShortSettle::pass();
  const Json first = list_since(h, "");
  ASSERT_EQ(first["chats"].size(), 2u);
  EXPECT_TRUE(list_since(h, first["listToken"]).contains("chats"));
}

// Many chats are read on several threads: the status kept for each transcript is its own, so
// the list stays unchanged until one of them changes.
TEST(ChatListToken, ManyChatsKeepEachTranscriptsOwnStatus) {
  ShortSettle settle;
  StoreHarness h;
  fs::path chats = h.activate() / "chats";
  auto id = [](int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "e2%06x-0000-4000-8000-%012x", n, n);
    return std::string(buf);
  };
  for (int n = 0; n < 100; ++n) write_chat(chats / ("chat-" + std::to_string(n)), id(n));
  ShortSettle::pass();
  const std::string token = list_since(h, "")["listToken"];
  EXPECT_EQ(list_since(h, token), (Json{{"listToken", token}, {"unchanged", true}}));

  spit(chats / "chat-57" / "conversation.md", one_message_transcript(id(57), "edited in place"));
  const Json after = list_since(h, token);
  ASSERT_TRUE(after.contains("chats"));
  ASSERT_EQ(after["chats"].size(), 100u);
  EXPECT_EQ(after["chats"], h.ok("desktop_list_chat_summaries"));
  size_t edited = 0;
  for (const auto& c : after["chats"]) edited += c["preview"] == "edited in place";
  EXPECT_EQ(edited, 1u);
}
