// The id -> chat folder index of each chats folder. Finding a chat by walking every folder and
// reading transcripts until one names the id costs a read per chat; the index remembers which
// chat folders named which id when it last saw them, and its answer is checked:
// - the folders it holds for an id are read, in walk order, and the first that still reads
//   whole and names the id is the answer;
// - the folders the walk entered that are not chat folders (the chats folder and categories)
//   are kept with their device, inode and modification time, and compared on every lookup: a
//   chat folder added, renamed, moved or removed by hand changes one of them.
// Anything else is not answered from memory: when no folder the index holds for the id reads
// (none known, a transcript damaged or edited in place, a folder changed), the lookup walks the
// chats folder as it stands, by front-matter id and then by folder name, and the index is
// rebuilt from that walk. A miss in the index is therefore never the answer by itself.
// The store's own changes (create, rename, move, delete) update the entry and re-read the
// folders they touched.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/chat_walk.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat::store_detail {
namespace fs = std::filesystem;

namespace {

struct Stamp {
  dev_t dev;
  ino_t ino;
  int64_t sec, nsec;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_from(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// Nothing when the path is not a folder (any more).
std::optional<Stamp> stamp_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return stamp_from(st);
}

struct Index {
  bool built = false;
  // Lower-cased front-matter id -> the chat folders naming it, in walk order.
  std::map<std::string, std::vector<fs::path>> by_id;
  std::map<fs::path, std::optional<Stamp>> folders;

  void clear() {
    by_id.clear();
    folders.clear();
    built = false;
  }
  bool current() const {
    for (const auto& [path, stamp] : folders)
      if (stamp_of(path) != stamp) return false;
    return true;
  }
  void add(fs::path dir, std::string_view id) {
    if (!id.empty()) by_id[core::ascii_lower(id)].push_back(std::move(dir));
  }
  // By value: callers pass paths held by the lists this erases from.
  void forget_folder(const fs::path dir) {
    for (auto it = by_id.begin(); it != by_id.end();) {
      std::erase(it->second, dir);
      it = it->second.empty() ? by_id.erase(it) : std::next(it);
    }
  }
};

// Whether a chat folder's name gives it the id `key` (lower-cased): the name is the id, or ends
// in "--" and the id.
bool named_for(std::string_view name, const std::string& key) {
  std::string n = core::ascii_lower(core::is_valid_utf8(name) ? name : std::string_view());
  return n == key || n.ends_with("--" + key);
}

std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}

std::map<fs::path, Index>& indexes() {
  static std::map<fs::path, Index> all;
  return all;
}

// The lookup's two walks in one pass over the chats folder, which also rebuilds the index: the
// first chat folder in walk order whose transcript reads and names the id, else the first whose
// name carries the id.
std::expected<std::optional<IndexedChat>, std::string> walk_and_mend(
    const fs::path& chats, Index& ix, const std::string& key, const std::function<bool(const fs::path&)>& verify) {
  ix.clear();
  std::optional<fs::path> by_front, by_name;
  std::set<std::pair<dev_t, ino_t>> open;
  // The front matters are read a folder at a time on a few threads; the walk then meets the chat
  // folders in order.
  auto walked = walk_reading(
      chats, open,
      [](const Leaf& leaf) -> std::any {
        std::string text;
        return leaf_chat_id(leaf, text);
      },
      [&](const Leaf& leaf) {
        const auto* read = std::any_cast<std::optional<std::string>>(leaf.read);
        const std::optional<std::string> id = read ? *read : std::nullopt;
        ix.add(leaf.dir(), id ? *id : std::string());
        if (!by_front && id && core::ascii_lower(*id) == key && verify(leaf.dir())) by_front = leaf.dir();
        if (!by_name && named_for(leaf.name, key)) by_name = leaf.dir();
        return false;
      },
      [&](const fs::path& dir, const struct stat& st) { ix.folders[dir] = stamp_from(st); });
  if (!walked) {
    ix.clear();
    return std::unexpected(walked.error());
  }
  // A chats folder that is not there yet is watched for its arrival.
  ix.folders.try_emplace(chats, stamp_of(chats));
  ix.built = true;
  if (by_front) return IndexedChat{*by_front, false};
  if (by_name) return IndexedChat{*by_name, true};
  return std::optional<IndexedChat>();
}

}  // namespace

std::expected<std::optional<IndexedChat>, std::string> index_lookup(
    const fs::path& chats, std::string_view id, const std::function<bool(const fs::path&)>& verify) {
  const std::string key = core::ascii_lower(id);
  std::vector<fs::path> dirs;
  {
    std::lock_guard lock(index_mutex());
    Index& ix = indexes()[chats];
    if (ix.built && ix.current())
      if (auto it = ix.by_id.find(key); it != ix.by_id.end()) dirs = it->second;
  }
  // Outside the lock: `verify` reads the transcript, megabytes for a long chat, and lookups of
  // other chats need not wait for that.
  for (const auto& dir : dirs)
    if (verify(dir)) return IndexedChat{dir, false};
  std::lock_guard lock(index_mutex());
  return walk_and_mend(chats, indexes()[chats], key, verify);
}

void index_replace(const fs::path& chats, std::vector<std::pair<fs::path, std::string>> leaves,
                   const std::vector<std::pair<fs::path, struct stat>>& folders) {
  Index old;  // freed once the lock is released
  std::lock_guard lock(index_mutex());
  Index& ix = indexes()[chats];
  std::swap(old, ix);
  ix.clear();
  for (auto& [dir, id] : leaves) ix.add(std::move(dir), id);
  for (const auto& [dir, st] : folders) ix.folders[dir] = stamp_from(st);
  ix.folders.try_emplace(chats, stamp_of(chats));
  ix.built = true;
}

void index_note(const fs::path& chats, std::string_view id, const std::optional<fs::path>& dir,
                const std::vector<fs::path>& changed) {
  std::lock_guard lock(index_mutex());
  auto found = indexes().find(chats);
  if (found == indexes().end() || !found->second.built) return;
  Index& ix = found->second;
  const std::string key = core::ascii_lower(id);
  if (auto it = ix.by_id.find(key); it != ix.by_id.end()) {
    // Several folders name this id: which of them the walk now meets first is for the next
    // lookup's walk to say.
    if (it->second.size() > 1) {
      ix.clear();
      return;
    }
    ix.forget_folder(it->second.front());
  }
  if (dir) {
    ix.forget_folder(*dir);
    ix.by_id[key] = {*dir};
  }
  // Each changed folder and those above it, up to the chats folder, are read again; one that
  // is gone (an emptied category removed) is no longer watched.
  for (const auto& start : changed) {
    for (fs::path p = start;; p = p.parent_path()) {
      auto rel = p.lexically_relative(chats);
      if (rel.empty() || *rel.begin() == "..") break;
      if (auto s = stamp_of(p); s || p == chats) {
        ix.folders[p] = s;
      } else {
        ix.folders.erase(p);
      }
      if (rel == "." || p == p.parent_path()) break;
    }
  }
}

}  // namespace velmora::markdown_chat::store_detail
