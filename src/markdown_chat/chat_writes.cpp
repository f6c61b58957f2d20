#include "markdown_chat/chat_writes.hpp"

#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "velmora/core/atomic_write.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;

// The edits of one write and, once it ran, their results.
struct WriteBatch {
  std::vector<MessageEdit> edits;
  std::vector<EditResult> results;
  bool done = false;
};

namespace {

constexpr std::string_view kTemporaryName = "conversation.md.tmp";

struct Lane {
  bool running = false;
  std::shared_ptr<WriteBatch> waiting;
};

struct Writes {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Lane, std::less<>> lanes;  // by chat id in lower case
  std::set<std::string, std::less<>> files_written;
  std::set<std::string, std::less<>> swept;
  std::function<void(const fs::path&)> hook;
};

Writes& writes() {
  static Writes* w = new Writes();  // never destroyed: a sweep may still run at exit
  return *w;
}

// When this process started, as the file clock counts: older temporary files are leftovers.
const fs::file_time_type kProcessStart = fs::file_time_type::clock::now();

bool idle(const Writes& w, std::string_view key) {
  auto it = w.lanes.find(key);
  return it == w.lanes.end() || (!it->second.running && !it->second.waiting);
}

// Removes the temporary sibling of `transcript` unless it is being written; `older_only` keeps
// files written since this process started.
void remove_temporary_locked(Writes& w, const fs::path& dir, bool older_only) {
  const fs::path transcript = dir / "conversation.md";
  if (w.files_written.contains(transcript.string())) return;
  const fs::path tmp = dir / kTemporaryName;
  std::error_code ec;
  if (older_only) {
    auto when = fs::last_write_time(tmp, ec);
    if (ec || when >= kProcessStart) return;
  }
  if (fs::is_regular_file(fs::symlink_status(tmp, ec))) ::unlink(tmp.c_str());
}

}  // namespace

WriteTurn reserve_write(std::string_view chat_key, MessageEdit edit) {
  Writes& w = writes();
  WriteTurn turn{core::ascii_lower(chat_key), nullptr, 0, false};
  std::lock_guard lock(w.mutex);
  Lane& lane = w.lanes[turn.chat_key];
  turn.starts = !lane.waiting;
  if (turn.starts) lane.waiting = std::make_shared<WriteBatch>();
  turn.batch = lane.waiting;
  auto& edits = turn.batch->edits;
  while (turn.slot < edits.size() && edits[turn.slot].message_id != edit.message_id) ++turn.slot;
  if (turn.slot < edits.size()) edits[turn.slot].content = std::move(edit.content);
  else edits.push_back(std::move(edit));
  return turn;
}

EditResult take_turn(const WriteTurn& turn, const ApplyEdits& apply) {
  Writes& w = writes();
  const std::string& key = turn.chat_key;
  WriteBatch& batch = *turn.batch;
  std::unique_lock lock(w.mutex);
  if (!turn.starts) {
    w.changed.wait(lock, [&] { return batch.done; });
    return batch.results[turn.slot];
  }
  w.changed.wait(lock, [&] { return !w.lanes[key].running; });
  Lane& now = w.lanes[key];
  now.running = true;
  now.waiting.reset();
  std::vector<MessageEdit> edits = std::move(batch.edits);
  lock.unlock();

  std::vector<EditResult> results;
  try {
    results = apply(edits);
  } catch (const std::exception& e) {
    results.assign(edits.size(), std::unexpected(std::string(e.what())));
  }
  results.resize(edits.size(), std::unexpected(std::string("the chat was not written")));

  lock.lock();
  batch.results = std::move(results);
  batch.done = true;
  Lane& after = w.lanes[key];
  after.running = false;
  if (!after.waiting) w.lanes.erase(key);
  w.changed.notify_all();
  return batch.results[turn.slot];
}

void settle_chat_writes(std::string_view chat_key) {
  Writes& w = writes();
  const std::string key = core::ascii_lower(chat_key);
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] { return idle(w, key); });
}

std::expected<void, std::string> write_transcript(const fs::path& file, std::string_view bytes) {
  Writes& w = writes();
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(w.mutex);
    w.files_written.insert(file.string());
    hook = w.hook;
  }
  if (hook) hook(file);
  auto r = core::atomic_write(file, bytes);
  std::lock_guard lock(w.mutex);
  w.files_written.erase(file.string());
  return r;
}

void remove_leftover_temporary(const fs::path& dir) {
  Writes& w = writes();
  std::lock_guard lock(w.mutex);
  remove_temporary_locked(w, dir, false);
}

void sweep_leftover_temporaries_once(const fs::path& chats) {
  Writes& w = writes();
  {
    std::lock_guard lock(w.mutex);
    if (!w.swept.insert(chats.string()).second) return;
  }
  try {
    std::thread([chats] {
      Writes& w = writes();
      std::error_code ec;
      fs::recursive_directory_iterator it(chats, fs::directory_options::skip_permission_denied, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != kTemporaryName) continue;
        std::lock_guard lock(w.mutex);
        remove_temporary_locked(w, it->path().parent_path(), true);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the leftovers go when their chats are read.
  }
}

void set_transcript_write_hook_for_tests(std::function<void(const fs::path&)> hook) {
  Writes& w = writes();
  std::lock_guard lock(w.mutex);
  w.hook = std::move(hook);
}

}  // namespace velmora::markdown_chat
