// Updates of a chat run off the main thread, one write at a time per chat; a newer update replaces
// the one waiting; the chat's other commands come after the updates sent before them; a leftover
// temporary file is removed when the chat is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "harness.hpp"
#include "markdown_chat/chat_writes.hpp"

using namespace velmora::bridge;
using namespace velmora::test;
using namespace std::chrono_literals;

namespace {

const std::string kId = "c1c2c3d4-0000-4000-8000-000000000003";

// A gate the first transcript write waits at until the test opens it.
struct HeldWrites {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int writes = 0;
  HeldWrites() {
    velmora::markdown_chat::set_transcript_write_hook_for_tests([this](const fs::path&) {
      std::unique_lock lock(m);
      ++writes;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  }
  ~HeldWrites() {
    release();
    velmora::markdown_chat::set_transcript_write_hook_for_tests(nullptr);
  }
  void wait_for_writes(int n) {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return writes >= n; })) << "writes: " << writes;
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(m);
    return writes;
  }
};

struct Chat {
  StoreHarness h;
  fs::path dir;
  std::string reply, other;
  Chat() {
    h.activate();
    h.ok("desktop_create_chat", Json{{"preferredChatId", kId}});
    reply = h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", "assistant"}, {"content", ""}, {"timestamp", 10}})["id"];
    other = h.ok("desktop_add_chat_message", Json{{"chatId", kId}, {"id", nullptr}, {"role", "user"}, {"content", "q"}, {"timestamp", 5}})["id"];
    dir = h.base / "data" / "chats" / ("new-chat--" + kId);
  }
  // Dispatches a command without waiting for its reply.
  std::future<CommandResult> send(const std::string& name, Json args) {
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(h.dispatcher->dispatch({name, std::move(args), nullptr, [p](CommandResult r) { p->set_value(std::move(r)); }}));
    return f;
  }
  std::future<CommandResult> update(const std::string& id, const std::string& text) {
    return send("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", id}, {"content", text}});
  }
};

std::string content_of(const Json& messages, const std::string& id) {
  for (const auto& m : messages)
    if (m["id"] == id) return m["content"];
  return "<missing>";
}

}  // namespace

TEST(ChatWrites, AnUpdateWaitingBehindARunningWriteIsReplacedByTheNewestOne) {
  Chat c;
  auto held = std::make_unique<HeldWrites>();
  auto first = c.update(c.reply, "one");
  held->wait_for_writes(1);
  // While the first write runs: two more updates of the reply, one of the other message, one of
  // a message that does not exist, and a read sent after them all.
  auto second = c.update(c.reply, "one two");
  auto third = c.update(c.other, "q edited");
  auto fourth = c.update(c.reply, "one two three");
  auto missing = c.update("99999999-9999-4999-8999-999999999999", "x");
  auto read = c.send("desktop_get_chat_messages", Json{{"chatId", kId}});
  // The update replies do not wait for the main thread: nothing has replied while the write is held.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(read.wait_for(0ms), std::future_status::timeout);
  held->release();
  for (auto* f : {&first, &second, &third, &fourth}) {
    auto r = f->get();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  }
  EXPECT_EQ(missing.get().error(), "message not found");
  auto messages = read.get();
  ASSERT_TRUE(messages.has_value());
  // The read came after every update sent before it, and the newest text is what was stored.
  EXPECT_EQ(content_of(*messages, c.reply), "one two three");
  EXPECT_EQ(content_of(*messages, c.other), "q edited");
  // Two writes: the first, then one for everything that waited behind it.
  EXPECT_EQ(held->count(), 2);
  held.reset();
  EXPECT_EQ(content_of(c.h.ok("desktop_get_chat_messages", Json{{"chatId", kId}}), c.reply), "one two three");
}

TEST(ChatWrites, CommandsOnTheChatComeAfterTheUpdatesSentBeforeThem) {
  Chat c;
  auto held = std::make_unique<HeldWrites>();
  auto update = c.update(c.reply, "streamed text");
  held->wait_for_writes(1);
  // A range deletion of the other message, sent while the update's write is held, runs after it
  // and keeps its text. (A sync command runs where it is dispatched: here, on a thread of its own.)
  auto removed = std::async(std::launch::async, [&] {
    return c.h.call("desktop_delete_message_range", Json{{"chatId", kId}, {"fromMessageId", c.other}, {"toMessageId", c.other}});
  });
  EXPECT_EQ(removed.wait_for(50ms), std::future_status::timeout);
  held->release();
  EXPECT_TRUE(update.get().has_value());
  EXPECT_TRUE(removed.get().has_value());
  held.reset();
  auto messages = c.h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["content"], "streamed text");
}

TEST(ChatWrites, AFailedWriteFailsEveryUpdateItCarriedAndTheChatStaysAsItWas) {
  Chat c;
  const std::string before = slurp(c.dir / "conversation.md");
  // The temporary file cannot be created: a folder stands where it would go.
  fs::create_directories(c.dir / "conversation.md.tmp" / "x");
  auto r = c.h.call("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", c.reply}, {"content", "lost"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(c.dir / "conversation.md"), before);
}

TEST(ChatWrites, ALeftoverTemporaryFileIsRemovedWhenTheChatIsReadAndNeverReadAsTheChat) {
  // A crash during a write leaves the half-written temporary file beside the transcript.
  for (const std::string command : {"desktop_get_chat_messages", "desktop_add_chat_message", "desktop_get_chat_search_enabled"}) {
    Chat c;
    const fs::path tmp = c.dir / "conversation.md.tmp";
    spit(tmp, "---\nchatId: half written");
    Json args{{"chatId", kId}};
    if (command == "desktop_add_chat_message") args.update(Json{{"id", nullptr}, {"role", "user"}, {"content", "more"}, {"timestamp", 20}});
    c.h.ok(command, args);
    EXPECT_FALSE(fs::exists(tmp)) << command;
    auto messages = c.h.ok("desktop_get_chat_messages", Json{{"chatId", kId}});
    EXPECT_EQ(content_of(messages, c.other), "q") << command;
  }
}

TEST(ChatWrites, TheListingAtStartRemovesLeftoversOlderThanTheProgram) {
  Chat c;
  const fs::path old_tmp = c.dir / "conversation.md.tmp";
  spit(old_tmp, "half");
  fs::last_write_time(old_tmp, fs::file_time_type::clock::now() - 24h);
  // A folder holding only a temporary file is no chat.
  const fs::path lone = c.h.base / "data" / "chats" / "lone" / "conversation.md.tmp";
  spit(lone, one_message_transcript("d1d2d3d4-0000-4000-8000-000000000004", "x"));
  fs::last_write_time(lone, fs::file_time_type::clock::now() - 24h);
  auto list = c.h.ok("desktop_list_chat_summaries");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], kId);
  // The sweep runs on a thread of its own.
  for (int i = 0; i < 200 && (fs::exists(old_tmp) || fs::exists(lone)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_FALSE(fs::exists(lone));
}
