// The id -> chat folder index of each chats folder. Finding a chat by walking every folder and
// reading transcripts until one names the id costs a read per chat; the index answers from
// memory and checks its answer instead:
// - a folder found for an id is read, and must still hold that chat;
// - the folders the walk entered that are not chat folders (the chats folder and categories)
//   are kept with their device, inode and modification time, and compared on every lookup: a
//   chat folder added, renamed, moved or removed by hand changes one of them, and the index is
//   then rebuilt by a fresh walk.
// The store's own changes (create, rename, move, delete) update the entry and re-read the
// folders they touched. Each folder belongs to at most one id.
#include <sys/stat.h>

#include <map>
#include <mutex>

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
  fs::path root;                            // the data folder, canonical
  std::map<std::string, fs::path> by_id;    // lower-cased front-matter id
  std::map<std::string, fs::path> by_name;  // lower-cased id in the name of a folder naming no chat
  std::map<fs::path, std::optional<Stamp>> folders;

  void clear() {
    by_id.clear();
    by_name.clear();
    folders.clear();
    built = false;
  }
  void start(const fs::path& chats) {
    clear();
    std::error_code ec;
    root = fs::canonical(chats.parent_path(), ec);
    if (ec) root = chats.parent_path();
  }
  bool current() const {
    for (const auto& [path, stamp] : folders)
      if (stamp_of(path) != stamp) return false;
    return true;
  }
  void add(fs::path dir, std::string_view id);
  // By value: callers pass paths held by the maps this erases from.
  void forget_folder(const fs::path dir) {
    for (auto* m : {&by_id, &by_name})
      std::erase_if(*m, [&](const auto& entry) { return entry.second == dir; });
  }
};

// The id a folder's name gives a chat: the name is the id, or ends in "--" and the id.
std::optional<std::string> id_in_name(const fs::path& dir) {
  std::string n = core::ascii_lower(name_text(dir));
  if (n.size() > 38 && n.compare(n.size() - 38, 2, "--") == 0) n.erase(0, n.size() - 36);
  if (!is_valid_chat_id(n)) return std::nullopt;
  return n;
}

void Index::add(fs::path dir, std::string_view id) {
  // The first folder in walk order keeps an id, as the walk finds it first.
  if (!id.empty()) {
    by_id.emplace(core::ascii_lower(id), std::move(dir));
  } else if (auto named = id_in_name(dir)) {
    by_name.emplace(std::move(*named), std::move(dir));
  }
}

std::mutex& index_mutex() {
  static std::mutex m;
  return m;
}

std::map<fs::path, Index>& indexes() {
  static std::map<fs::path, Index> all;
  return all;
}

std::expected<void, std::string> build(const fs::path& chats, Index& ix) {
  ix.start(chats);
  std::set<std::pair<dev_t, ino_t>> open;
  std::string text;
  auto walked = walk(
      chats, open,
      [&](const Leaf& leaf) {
        auto id = leaf_chat_id(leaf, text);
        ix.add(leaf.dir(), id ? *id : std::string());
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
  return {};
}

bool holds_transcript(const fs::path& dir) {
  struct stat st;
  return ::stat((dir / "conversation.md").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<std::optional<IndexedChat>, std::string> index_lookup(
    const fs::path& chats, std::string_view id, const std::function<bool(const fs::path&)>& verify) {
  std::lock_guard lock(index_mutex());
  Index& ix = indexes()[chats];
  bool fresh = false;
  if (!ix.built || !ix.current()) {
    if (auto r = build(chats, ix); !r) return std::unexpected(r.error());
    fresh = true;
  }
  const std::string key = core::ascii_lower(id);
  // The answer, or nothing when the index has to be rebuilt first (`last`: it was just built).
  // A folder reached through a link changed by hand to lead out of the data folder is no
  // longer the store's: the walk would pass it over.
  auto inside = [&](const fs::path& dir) { return leads_inside(dir, ix.root); };
  auto answer = [&](bool last) -> std::optional<std::optional<IndexedChat>> {
    if (auto it = ix.by_id.find(key); it != ix.by_id.end()) {
      if (inside(it->second) && verify(it->second)) return IndexedChat{it->second, false};
      if (!last) return std::nullopt;
      // Its transcript names the chat but does not read: found by its folder name alone.
      fs::path dir = it->second;
      ix.by_id.erase(it);
      if (id_in_name(dir) == key) return IndexedChat{dir, true};
    }
    if (auto it = ix.by_name.find(key); it != ix.by_name.end()) {
      if (inside(it->second) && holds_transcript(it->second)) return IndexedChat{it->second, true};
      if (!last) return std::nullopt;
      ix.by_name.erase(it);
    }
    return std::optional<IndexedChat>();
  };
  auto a = answer(fresh);
  if (!a) {
    if (auto r = build(chats, ix); !r) return std::unexpected(r.error());
    a = answer(true);
  }
  return *a;
}

void index_replace(const fs::path& chats, std::vector<std::pair<fs::path, std::string>> leaves,
                   const std::vector<std::pair<fs::path, struct stat>>& folders) {
  Index old;  // freed once the lock is released
  std::lock_guard lock(index_mutex());
  Index& ix = indexes()[chats];
  std::swap(old, ix);
  ix.start(chats);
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
  if (auto it = ix.by_id.find(key); it != ix.by_id.end()) ix.forget_folder(it->second);
  if (auto it = ix.by_name.find(key); it != ix.by_name.end()) ix.forget_folder(it->second);
  if (dir) {
    ix.forget_folder(*dir);
    ix.by_id[key] = *dir;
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
