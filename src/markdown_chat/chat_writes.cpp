#include "markdown_chat/chat_writes.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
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

// A place in a chat's line: a command's, or a write of updates (`batch`) that updates join until
// it starts.
struct LinePlace {
  uint64_t seq = 0;  // in the order places (and changes of the data folder) were taken
  std::shared_ptr<struct WriteBatch> batch;
  bool started = false;
};

// The edits of one write and, once it ran, their results.
struct WriteBatch {
  std::vector<MessageEdit> edits;
  std::vector<EditResult> results;
  bool done = false;
  std::shared_ptr<LinePlace> place;
};

namespace {

constexpr std::string_view kTemporaryName = "conversation.md.tmp";

struct Lane {
  std::deque<std::shared_ptr<LinePlace>> line;  // the first place's command runs
};

struct Writes {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Lane, std::less<>> lanes;  // by chat id in lower case
  uint64_t next_seq = 0;
  std::set<uint64_t> folder_changes;  // pending changes of the data folder, by their seq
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

std::string lane_key(std::string_view chat_key) { return core::ascii_lower(core::trim_unicode(chat_key)); }

// A new place at the end of the chat's line.
std::shared_ptr<LinePlace> take_place_locked(Writes& w, const std::string& key) {
  auto place = std::make_shared<LinePlace>();
  place->seq = ++w.next_seq;
  w.lanes[key].line.push_back(place);
  return place;
}

bool my_turn_locked(Writes& w, const std::string& key, const LinePlace& place) {
  auto it = w.lanes.find(key);
  if (it == w.lanes.end() || it->second.line.empty() || it->second.line.front().get() != &place) return false;
  return w.folder_changes.empty() || *w.folder_changes.begin() > place.seq;
}

void leave_line_locked(Writes& w, const std::string& key, const LinePlace& place) {
  auto it = w.lanes.find(key);
  if (it == w.lanes.end()) return;
  auto& line = it->second.line;
  std::erase_if(line, [&](const auto& p) { return p.get() == &place; });
  if (line.empty()) w.lanes.erase(it);
  w.changed.notify_all();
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

ChatTurn reserve_turn(std::string_view chat_key) {
  Writes& w = writes();
  ChatTurn turn{lane_key(chat_key), nullptr};
  std::lock_guard lock(w.mutex);
  turn.place = take_place_locked(w, turn.chat_key);
  return turn;
}

void begin_turn(const ChatTurn& turn) {
  Writes& w = writes();
  std::unique_lock lock(w.mutex);
  w.changed.wait(lock, [&] { return my_turn_locked(w, turn.chat_key, *turn.place); });
}

void end_turn(const ChatTurn& turn) {
  Writes& w = writes();
  std::lock_guard lock(w.mutex);
  leave_line_locked(w, turn.chat_key, *turn.place);
}

uint64_t reserve_folder_change() {
  Writes& w = writes();
  std::lock_guard lock(w.mutex);
  const uint64_t seq = ++w.next_seq;
  w.folder_changes.insert(seq);
  return seq;
}

void begin_folder_change(uint64_t change) {
  Writes& w = writes();
  std::unique_lock lock(w.mutex);
  // Each line's first place is its oldest: the change waits until every one older than it left,
  // and for the changes taken before it.
  w.changed.wait(lock, [&] {
    if (*w.folder_changes.begin() != change) return false;
    for (const auto& [key, lane] : w.lanes)
      if (!lane.line.empty() && lane.line.front()->seq < change) return false;
    return true;
  });
}

void end_folder_change(uint64_t change) {
  Writes& w = writes();
  std::lock_guard lock(w.mutex);
  w.folder_changes.erase(change);
  w.changed.notify_all();
}

bool wait_for_chat_lines(std::chrono::milliseconds most) {
  Writes& w = writes();
  std::unique_lock lock(w.mutex);
  return w.changed.wait_for(lock, most, [&] { return w.lanes.empty() && w.folder_changes.empty(); });
}

WriteTurn reserve_write(std::string_view chat_key, MessageEdit edit) {
  Writes& w = writes();
  WriteTurn turn{lane_key(chat_key), nullptr, 0, false};
  std::lock_guard lock(w.mutex);
  // The write that ends the line and has not started, unless the data folder is to change after it.
  std::shared_ptr<LinePlace> last;
  if (auto it = w.lanes.find(turn.chat_key); it != w.lanes.end() && !it->second.line.empty()) last = it->second.line.back();
  const bool joins = last && last->batch && !last->started &&
                     (w.folder_changes.empty() || *w.folder_changes.rbegin() < last->seq);
  turn.starts = !joins;
  if (turn.starts) {
    auto place = take_place_locked(w, turn.chat_key);
    place->batch = std::make_shared<WriteBatch>();
    place->batch->place = place;
    last = place;
  }
  turn.batch = last->batch;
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
  const std::shared_ptr<LinePlace> place = batch.place;
  w.changed.wait(lock, [&] { return my_turn_locked(w, key, *place); });
  place->started = true;
  std::vector<MessageEdit> edits = std::move(batch.edits);
  lock.unlock();

  std::vector<EditResult> results;
  try {
    results = apply(edits);
  } catch (const std::exception& e) {
    results.assign(edits.size(), std::unexpected(std::string(e.what())));
  } catch (...) {
    // Whatever the write threw, the line goes on.
  }
  results.resize(edits.size(), std::unexpected(std::string("the chat was not written")));

  lock.lock();
  batch.results = std::move(results);
  batch.done = true;
  batch.place.reset();
  leave_line_locked(w, key, *place);
  return batch.results[turn.slot];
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
