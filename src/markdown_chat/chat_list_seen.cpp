// The chats folder's last listing, kept as the status of what it read, and the check that lets
// the sidebar keep the list it holds: a window focus then costs a status call per chat instead
// of reading and sending every transcript again.
//
// A folder's modification time changes whenever an entry in it is added, removed or renamed, so
// the folders the walk entered cover chat folders added, renamed, moved or deleted by hand; a
// transcript's status covers edits in place and replacements. The change time cannot be set
// back by hand, and any later change gives a later one, unless it falls within the same tick of
// the file system's clock as the change seen: a listing that read anything changed within
// the settle time of its start is never taken as unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include "markdown_chat/chat_walk.hpp"
#include "markdown_chat/shared_work.hpp"
#include "velmora/core/hex.hpp"

namespace velmora::markdown_chat::store_detail {
namespace fs = std::filesystem;

namespace {

// Wider than the clock tick of any local file system, and than coarse ones (2 s on FAT).
constexpr int64_t kListSettleTime = 3'000'000'000;
std::atomic<int64_t> settle_ns{kListSettleTime};
// Threads sharing the status calls of a check.
constexpr size_t kListCheckThreads = 8;

int64_t ns(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  struct timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns(t);
}

ListSeen::Stamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

struct Last {
  fs::path chats;
  std::string token;
  std::vector<ListSeen::Folder> folders;
};

std::mutex& last_mutex() {
  static std::mutex m;
  return m;
}

std::optional<Last>& last() {
  static std::optional<Last> kept;
  return kept;
}

std::string next_token() {
  static std::atomic<uint64_t> counter{[] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) | rd();
  }()};
  const uint64_t n = counter.fetch_add(1);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(n >> (56 - 8 * i));
  return core::hex_encode(std::span<const uint8_t>(bytes, 8));
}

}  // namespace

ListSeen::ListSeen() : started_(now_ns()) {}

void ListSeen::folder(const fs::path& dir, const struct stat& st) {
  by_path_.emplace(dir.native(), folders_.size());
  folders_.push_back({dir, stamp_of(st), {}});
  newest_change_ = std::max(newest_change_, ns(st.st_ctim));
}

void ListSeen::leaf(const Leaf& leaf) {
  // The walk enters a folder before it meets the chat folders in it.
  auto holder = by_path_.find(leaf.parent.native());
  struct stat st;
  const std::string rel = std::string(leaf.name) + "/conversation.md";
  const bool got = leaf.status            ? (st = *leaf.status, true)
                   : leaf.transcript >= 0 ? ::fstat(leaf.transcript, &st) == 0
                                          : ::stat((leaf.parent / rel).c_str(), &st) == 0;
  if (holder == by_path_.end() || !got) {
    unkept_ = true;  // not described: the listing is never taken as unchanged
    return;
  }
  folders_[holder->second].transcripts.emplace_back(rel, stamp_of(st));
  newest_change_ = std::max(newest_change_, ns(st.st_ctim));
}

std::string ListSeen::keep(const fs::path& chats) && {
  std::string token = next_token();
  std::lock_guard lock(last_mutex());
  // Something changed too close to the listing's start (or a link met) is never matched.
  if (unkept_ || newest_change_ >= started_ - settle_ns.load()) {
    last().reset();
  } else {
    last() = Last{chats, token, std::move(folders_)};
  }
  return token;
}

bool list_unchanged(const fs::path& chats, std::string_view token) {
  std::lock_guard lock(last_mutex());
  const auto& kept = last();
  if (!kept || token.empty() || kept->token != token || kept->chats != chats) return false;
  // The folders first (few), each kept open for the status of the transcripts in it.
  struct Dirs {
    std::vector<int> fds;
    ~Dirs() {
      for (int fd : fds) ::close(fd);
    }
  } dirs;
  struct Item {
    int dir;
    const std::pair<std::string, ListSeen::Stamp>* transcript;
  };
  std::vector<Item> items;
  for (const auto& f : kept->folders) {
    int dir = ::open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    dirs.fds.push_back(dir);
    struct stat st;
    if (::fstat(dir, &st) != 0 || !(stamp_of(st) == f.stamp)) return false;
    for (const auto& t : f.transcripts) items.push_back({dir, &t});
  }
  // A status call per transcript: with thousands of chats, shared among a few threads (the
  // calls wait on the kernel, not on each other); any difference ends them all.
  std::atomic<bool> changed{false};
  store_detail::share_among_threads(items.size(), kListCheckThreads, 512, [&](size_t i) {
    if (changed.load(std::memory_order_relaxed)) return;
    struct stat st;
    const auto& [rel, stamp] = *items[i].transcript;
    if (::fstatat(items[i].dir, rel.c_str(), &st, 0) != 0 || !(stamp_of(st) == stamp)) changed = true;
  });
  return !changed;
}

int64_t set_list_settle_ns(int64_t value) { return settle_ns.exchange(value); }

}  // namespace velmora::markdown_chat::store_detail
