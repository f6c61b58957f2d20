#pragma once
// Inside the chat store: the walk of the chats folder and the small text helpers its parts
// share. Not for use outside src/markdown_chat.
#include <sys/stat.h>
#include <sys/types.h>

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::markdown_chat::store_detail {

// A chat folder met by the walk: its path and its conversation.md, open for reading (-1 when
// it is a regular file that could not be opened).
struct Leaf {
  const std::filesystem::path& parent;
  std::string_view name;
  int transcript;
  size_t size;  // of the open transcript
  // The transcript's status when the walk took it (nothing when it could not).
  const struct stat* status = nullptr;
  // What `walk_reading`'s reader answered for this chat folder (its visit only).
  std::any* read = nullptr;
  std::filesystem::path dir() const { return parent / name; }
};
using LeafVisit = std::function<bool(const Leaf&)>;
// A folder the walk enters that is not a chat folder (the chats folder itself, categories).
using FolderVisit = std::function<void(const std::filesystem::path&, const struct stat&)>;
// Reads a chat folder (its transcript open) on any thread.
using LeafRead = std::function<std::any(const Leaf&)>;

// Depth-first walk; `visit` returns true to stop. Links to folders are followed wherever they
// lead (a chat folder kept outside the data folder and linked in is a chat like any other), and
// conversation.md may itself be a link to a file. A folder already met in this walk (by device
// and inode: reached through a second link, or a link leading back up) is not entered or
// visited again, so links cannot make the walk go round forever or list a chat twice. `links`
// (when given) is set when the walk meets a link, followed or not.
std::expected<bool, std::string> walk(const std::filesystem::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                      const LeafVisit& visit, const FolderVisit& entered = {}, bool* links = nullptr);
// The same walk, with the chat folders read ahead a folder at a time: the folder's entries are
// listed, then its chat folders are found and `read` on a few threads (in any order), then the
// walk goes through the entries in order as `walk` does; `visit` finds read's answer in
// `Leaf::read`, the transcript closed (-1) and its status in `Leaf::status`. A folder that cannot
// be listed whole fails the walk before any of its entries is visited.
std::expected<bool, std::string> walk_reading(const std::filesystem::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                              const LeafRead& read, const LeafVisit& visit,
                                              const FolderVisit& entered = {}, bool* links = nullptr);

// The chat id in the front matter of a chat folder's transcript (as written), read from its
// open file: only the front matter is read (of a large file, the first 64 KiB when it closes
// there). Nothing when there is no readable front matter. `text` is a buffer kept between calls.
std::optional<std::string> leaf_chat_id(const Leaf& leaf, std::string& text);

// The id -> chat folder index of one chats folder (chat_index.cpp). `lookup` answers from the
// index, building it by a walk on first use and walking again when a folder it knows changed;
// the others record what the store itself did.
struct IndexedChat {
  std::filesystem::path dir;
  bool by_name = false;  // found by its folder name, its transcript naming no chat
};
// `verify` reads the folder's transcript and tells whether it still holds the chat.
std::expected<std::optional<IndexedChat>, std::string> index_lookup(
    const std::filesystem::path& chats, std::string_view id,
    const std::function<bool(const std::filesystem::path&)>& verify);
// Replaces the index with what a full listing found: folder -> front-matter id (empty when none).
void index_replace(const std::filesystem::path& chats,
                   std::vector<std::pair<std::filesystem::path, std::string>> leaves,
                   const std::vector<std::pair<std::filesystem::path, struct stat>>& folders);
// The chat `id` now lives in `dir` (nothing: it was deleted); `changed` are the folders whose
// entries the store changed (each is re-read up to the chats folder).
void index_note(const std::filesystem::path& chats, std::string_view id, const std::optional<std::filesystem::path>& dir,
                const std::vector<std::filesystem::path>& changed);

// What a listing of a chats folder read, kept so that a later listing can tell, from file
// status alone, that nothing it would read has changed (chat_list_seen.cpp).
class ListSeen {
 public:
  ListSeen();
  void folder(const std::filesystem::path& dir, const struct stat& st);  // a folder the walk entered
  void leaf(const Leaf& leaf);                                            // a chat folder's transcript
  // Set by the walk when it meets a link; a listing that met one is never taken as unchanged,
  // nor one that was not described whole (`unkept`).
  bool* links() { return &unkept_; }
  void unkept() { unkept_ = true; }
  // Keeps what was seen as the chats folder's last listing and answers its token.
  std::string keep(const std::filesystem::path& chats) &&;

  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = 0;
    int64_t mtime = 0, ctime = 0;  // nanoseconds
    bool operator==(const Stamp&) const = default;
  };
  struct Folder {
    std::filesystem::path path;
    Stamp stamp;
    std::vector<std::pair<std::string, Stamp>> transcripts;  // "<chat folder>/conversation.md"
  };

 private:
  int64_t started_;  // when the listing began, nanoseconds of the real-time clock
  int64_t newest_change_ = 0;
  bool unkept_ = false;
  std::vector<Folder> folders_;
  std::unordered_map<std::string, size_t> by_path_;
};
// Whether `token` is that of the chats folder's last listing and nothing the listing read has
// changed since: no folder it entered and no transcript it read (device, inode, type, size,
// modification and change times). A listing that met a link, or that read something changed
// within `kListSettleTime` of its start (a later change could leave the same times), never
// answers so.
bool list_unchanged(const std::filesystem::path& chats, std::string_view token);
// Tests shorten the settle time; answers the previous one.
int64_t set_list_settle_ns(int64_t ns);

// The transcript's text into `text`, read from its open file; "stream did not contain valid
// UTF-8" when it is not UTF-8.
std::expected<void, std::string> read_leaf_text(const Leaf& leaf, std::string& text);
// A whole file's text, with the same check.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& p);

// A folder name as text; empty when it is not valid UTF-8.
std::string name_text(const std::filesystem::path& p);

}  // namespace velmora::markdown_chat::store_detail
