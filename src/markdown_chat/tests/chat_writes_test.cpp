// A chat's commands run off the main thread in the order they were sent, one write at a time per
// chat; a newer update replaces the one waiting; a move of the data folder comes after the writes
// sent before it; a leftover temporary file is removed when the chat is read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <source_location>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "markdown_chat/chat_writes.hpp"
#include "markdown_chat/transcript.hpp"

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
  // Each write's file, and what that file held when the write began (the previous write's bytes).
  std::vector<std::pair<fs::path, std::string>> seen;
  // Called before write `n` (from 1) goes on, on the writing thread.
  std::function<void(int n, const fs::path&)> before_write;
  HeldWrites() {
    velmora::markdown_chat::set_transcript_write_hook_for_tests([this](const fs::path& file) {
      std::unique_lock lock(m);
      const int n = ++writes;
      seen.emplace_back(file, slurp(file));
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      if (before_write) before_write(n, file);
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
  // Dispatches a command without waiting for its reply, as the main thread reads a request: the
  // dispatch itself must not wait for a write (it would hold the window).
  std::future<CommandResult> send(const std::string& name, Json args) {
    auto p = std::make_shared<std::promise<CommandResult>>();
    auto f = p->get_future();
    auto back = std::make_shared<std::promise<void>>();
    auto returned = back->get_future();
    senders.emplace_back([this, p, back, name, args = std::move(args)]() mutable {
      if (!h.dispatcher->dispatch({name, std::move(args), nullptr, [p](CommandResult r) { p->set_value(std::move(r)); }}))
        p->set_value(std::unexpected("not handled: " + name));
      back->set_value();
    });
    EXPECT_EQ(returned.wait_for(2s), std::future_status::ready) << name << " held the thread that reads requests";
    return f;
  }
  ~Chat() {
    for (auto& t : senders) t.join();
  }
  std::vector<std::thread> senders;
  std::future<CommandResult> update(const std::string& id, const std::string& text) {
    return send("desktop_update_chat_message", Json{{"chatId", kId}, {"messageId", id}, {"content", text}});
  }
};

// The reply, waiting at most ten seconds for it (a command left waiting fails the test, not the run).
CommandResult reply_of(std::future<CommandResult>& f) {
  if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("<no reply>"));
  return f.get();
}

// Every one of the replies succeeds; a failure names the caller's line and the reply's place.
void expect_all_ok(std::initializer_list<std::future<CommandResult>*> replies,
                   std::source_location at = std::source_location::current()) {
  testing::ScopedTrace trace(at.file_name(), static_cast<int>(at.line()), "the replies sent here");
  int i = 0;
  for (auto* f : replies) {
    auto r = reply_of(*f);
    EXPECT_TRUE(r.has_value()) << "reply " << i << ": " << (r ? "" : r.error());
    ++i;
  }
}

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
  expect_all_ok({&first, &second, &third, &fourth});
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

namespace {

using velmora::markdown_chat::parse_chat_markdown;
using velmora::markdown_chat::Transcript;

Transcript parsed(const std::string& text) {
  auto t = parse_chat_markdown(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t.value_or(Transcript{});
}

std::string text_of(const Transcript& t, const std::string& id) {
  for (const auto& m : t.messages)
    if (m.id == id) return m.content;
  return "<missing>";
}

const std::string kLater = "a1a2a3a4-0000-4000-8000-00000000000a";

}  // namespace

TEST(ChatWrites, MixedCommandsOnOneChatRunAndSeeEachOtherInTheOrderSent) {
  Chat c;
  auto held = std::make_unique<HeldWrites>();
  auto one = c.update(c.reply, "one");
  held->wait_for_writes(1);
  // Sent while the first write is held, each behind the one before it.
  auto added = c.send("desktop_add_chat_message", Json{{"chatId", kId}, {"id", kLater}, {"role", "user"}, {"content", "later"}, {"timestamp", 20}});
  auto two = c.update(c.reply, "two");
  auto removed = c.send("desktop_delete_messages_from", Json{{"chatId", kId}, {"fromMessageId", kLater}});
  auto gone = c.update(kLater, "too late");
  auto renamed = c.send("desktop_touch_chat_meta", Json{{"chatId", kId}, {"title", "Renamed"}});
  auto three = c.update(c.reply, "three");
  auto still_on = c.send("desktop_get_chat_search_enabled", Json{{"chatId", kId}});
  auto off = c.send("desktop_set_chat_search_enabled", Json{{"chatId", kId}, {"enabled", false}});
  auto now_off = c.send("desktop_get_chat_search_enabled", Json{{"chatId", kId}});
  EXPECT_EQ(added.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(still_on.wait_for(0ms), std::future_status::timeout);
  held->release();
  expect_all_ok({&one, &added, &two, &removed, &renamed, &three, &off});
  EXPECT_EQ(reply_of(gone).error(), "message not found");
  EXPECT_EQ(reply_of(still_on).value_or("<failed>"), Json(true));
  EXPECT_EQ(reply_of(now_off).value_or("<failed>"), Json(false));
  auto writes = held->seen;
  held.reset();
  // One write per command, in the order sent: what each write found is what the one before it
  // stored; the update sent after the rename is a write of its own, after it.
  ASSERT_EQ(writes.size(), 7u);
  const fs::path moved = writes[5].first;
  EXPECT_TRUE(moved.parent_path().filename().string().starts_with("renamed--")) << moved;
  std::vector<Transcript> states;
  for (size_t i = 1; i < writes.size(); ++i) states.push_back(parsed(writes[i].second));
  states.push_back(parsed(slurp(moved)));
  EXPECT_EQ(text_of(states[0], c.reply), "one");
  EXPECT_EQ(text_of(states[0], kLater), "<missing>");
  EXPECT_EQ(text_of(states[1], kLater), "later");
  EXPECT_EQ(text_of(states[1], c.reply), "one");
  EXPECT_EQ(text_of(states[2], c.reply), "two");
  EXPECT_EQ(text_of(states[2], kLater), "later");
  EXPECT_EQ(text_of(states[3], kLater), "<missing>");
  EXPECT_EQ(states[3].front.title, "New chat");
  EXPECT_EQ(states[4].front.title, "Renamed");
  EXPECT_EQ(text_of(states[4], c.reply), "two");
  EXPECT_EQ(text_of(states[5], c.reply), "three");
  EXPECT_FALSE(states[5].front.search_enabled.has_value());
  EXPECT_EQ(states[6].front.search_enabled, std::optional<bool>(false));
  EXPECT_EQ(text_of(states[6], c.other), "q");
}

TEST(ChatWrites, AFailingWriteFailsExactlyItsOwnCommandsAndTheLineGoesOn) {
  Chat c;
  auto held = std::make_unique<HeldWrites>();
  // The second and third writes cannot create their temporary file (a folder stands where it
  // would go); the fourth can again.
  const fs::path blocker = c.dir / "conversation.md.tmp";
  held->before_write = [&](int n, const fs::path&) {
    if (n == 2) fs::create_directories(blocker / "x");
    if (n == 4) fs::remove_all(blocker);
  };
  auto one = c.update(c.reply, "one");
  held->wait_for_writes(1);
  auto lost = c.send("desktop_add_chat_message", Json{{"chatId", kId}, {"id", kLater}, {"role", "user"}, {"content", "lost"}, {"timestamp", 20}});
  // Two updates carried by the third write.
  auto two = c.update(c.reply, "two");
  auto edited = c.update(c.other, "q edited");
  auto off = c.send("desktop_set_chat_search_enabled", Json{{"chatId", kId}, {"enabled", false}});
  auto three = c.update(c.reply, "three");
  held->release();
  EXPECT_TRUE(reply_of(one).has_value());
  for (auto* f : {&lost, &two, &edited}) {
    auto r = reply_of(*f);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  }
  expect_all_ok({&off, &three});
  EXPECT_EQ(held->count(), 5);
  held.reset();
  auto stored = parsed(slurp(c.dir / "conversation.md"));
  EXPECT_EQ(text_of(stored, c.reply), "three");
  EXPECT_EQ(text_of(stored, c.other), "q");
  EXPECT_EQ(text_of(stored, kLater), "<missing>");
  EXPECT_EQ(stored.front.search_enabled, std::optional<bool>(false));
}

TEST(ChatWrites, AMoveOfTheDataFolderComesAfterTheWritesSentBeforeItAndNothingIsWrittenToTheOldOne) {
  Chat c;
  const fs::path old_root = c.h.base / "data";
  const fs::path new_root = c.h.base / "moved";
  fs::create_directories(new_root);
  auto held = std::make_unique<HeldWrites>();
  auto one = c.update(c.reply, "one");
  held->wait_for_writes(1);
  auto added = c.send("desktop_add_chat_message", Json{{"chatId", kId}, {"id", kLater}, {"role", "user"}, {"content", "before the move"}, {"timestamp", 20}});
  auto move = c.send("desktop_set_chat_root", Json{{"path", new_root.string()}, {"migrateFrom", old_root.string()}});
  // The move waits for the writes sent before it.
  EXPECT_EQ(move.wait_for(100ms), std::future_status::timeout);
  held->release();
  auto moved = reply_of(move);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  expect_all_ok({&one, &added});
  const size_t writes_before = held->count();
  const std::string old_file = slurp(c.dir / "conversation.md");
  // Commands sent after the move's reply (the page sends its next request then).
  auto after = c.update(c.reply, "after the move");
  EXPECT_TRUE(reply_of(after).has_value());
  auto writes = held->seen;
  held.reset();
  // Nothing was lost: the new folder holds every write sent before the move and the one after it.
  const fs::path new_file = new_root / "chats" / ("new-chat--" + kId) / "conversation.md";
  auto stored = parsed(slurp(new_file));
  EXPECT_EQ(text_of(stored, c.reply), "after the move");
  EXPECT_EQ(text_of(stored, kLater), "before the move");
  // Nothing went to the old folder after it.
  ASSERT_EQ(writes.size(), writes_before + 1);
  EXPECT_EQ(writes.back().first, new_file);
  EXPECT_EQ(slurp(c.dir / "conversation.md"), old_file);
  auto old = parsed(old_file);
  EXPECT_EQ(text_of(old, c.reply), "one");
  EXPECT_EQ(text_of(old, kLater), "before the move");
}

// Every command on a chat is read where the page's requests are read and returns at once while
// the chat's write runs; its reply comes after that write.
TEST(ChatWrites, NoCommandOnAChatWaitsWhereRequestsAreReadForAWriteOfThatChat) {
  const struct {
    const char* command;
    Json args;
  } cases[] = {
      {"desktop_add_chat_message", {{"id", nullptr}, {"role", "user"}, {"content", "x"}, {"timestamp", 30}}},
      {"desktop_delete_message_range", {{"fromMessageId", "<other>"}, {"toMessageId", "<other>"}}},
      {"desktop_delete_messages_from", {{"fromMessageId", "<other>"}}},
      {"desktop_touch_chat_meta", {{"title", "T2"}}},
      {"desktop_set_chat_category_path", {{"path", {"Work"}}, {"manual", true}, {"categoryAutoAtUserTurns", nullptr}}},
      {"desktop_get_chat_search_enabled", Json::object()},
      {"desktop_set_chat_search_enabled", {{"enabled", false}}},
      {"desktop_get_chat_search_experience", Json::object()},
      {"desktop_set_chat_search_experience", {{"value", "research"}}},
      {"desktop_set_chat_schedule_hub", {{"hub", true}}},
      {"desktop_get_conversation_scheduled_state", Json::object()},
      {"desktop_set_conversation_scheduled_state", {{"stateJson", "{}"}}},
      {"desktop_delete_chat", Json::object()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    Chat c;
    auto held = std::make_unique<HeldWrites>();
    auto update = c.update(c.reply, "streamed");
    held->wait_for_writes(1);
    Json args = k.args;
    args["chatId"] = kId;
    for (auto& [key, value] : args.items())
      if (value == "<other>") value = c.other;
    auto reply = c.send(k.command, args);
    EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
    held->release();
    expect_all_ok({&reply, &update});
  }
}

TEST(ChatWrites, TheProgramsEndWaitsForTheWritesSentBeforeIt) {
  Chat c;
  auto held = std::make_unique<HeldWrites>();
  auto update = c.update(c.reply, "the last words");
  held->wait_for_writes(1);
  auto added = c.send("desktop_add_chat_message", Json{{"chatId", kId}, {"id", kLater}, {"role", "user"}, {"content", "sent before closing"}, {"timestamp", 20}});
  EXPECT_FALSE(velmora::markdown_chat::wait_for_chat_lines(50ms));
  held->release();
  ASSERT_TRUE(velmora::markdown_chat::wait_for_chat_lines(10s));
  // Both are on disk when the wait ends.
  auto stored = parsed(slurp(c.dir / "conversation.md"));
  EXPECT_EQ(text_of(stored, c.reply), "the last words");
  EXPECT_EQ(text_of(stored, kLater), "sent before closing");
  expect_all_ok({&update, &added});
}
