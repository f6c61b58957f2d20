#include "markdown_chat/chat_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/shared_work.hpp"
#include "data_folder/fs_util.hpp"
#include "data_folder/data_folder.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;
namespace fsx = data_folder::fsx;
using data_folder::paths_equal;

namespace store_detail {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

}  // namespace

namespace {

std::expected<bool, std::string> walk_below(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                            const LeafRead* read, const LeafVisit& visit, const FolderVisit& entered,
                                            bool* links);

}  // namespace

std::expected<bool, std::string> walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                      const LeafVisit& visit, const FolderVisit& entered, bool* links) {
  return walk_below(dir, open, nullptr, visit, entered, links);
}

std::expected<bool, std::string> walk_reading(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                              const LeafRead& read, const LeafVisit& visit, const FolderVisit& entered,
                                              bool* links) {
  return walk_below(dir, open, &read, visit, entered, links);
}

namespace {

// Threads that read a folder's chat folders ahead, and the fewest entries worth a thread (a
// transcript's read costs tens of microseconds, about what starting a thread costs).
constexpr size_t kReadThreads = 8;
constexpr size_t kReadsPerThread = 8;

struct Entry {
  std::string name;
  unsigned char type;
  ino_t ino;
};

// What reading ahead found of one entry: a chat folder (its transcript's size and status, and
// the reader's answer), another folder, or nothing (left to the walk itself: links, entries that
// are not folders, and entries whose status could not be taken).
struct Ahead {
  enum { kLeft, kLeaf, kFolder } kind = kLeft;
  size_t size = 0;
  struct stat status {};
  std::any read;
};

// Whether the folder `name` in the folder `dfd` holds a regular file conversation.md: the file
// is opened (never blocking, should it be a pipe) and then tested, which saves a lookup by path.
// `fd` receives the open file (or -1), `st` its status.
bool probe_leaf(int dfd, std::string_view name, std::string& probe, Fd& fd, struct stat& st, size_t& size) {
  probe.assign(name);
  probe += "/conversation.md";
  fd.reset(::openat(dfd, probe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  size = 0;
  if (fd.fd >= 0) {
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size > 0 ? size_t(st.st_size) : 0;
    return true;
  }
  return ::fstatat(dfd, probe.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

// Finds the chat folders among a folder's entries and reads them, on a few threads when there
// are many. A reader's exception is raised again here once every thread is done.
void read_ahead(int dfd, const fs::path& dir, const std::vector<Entry>& entries, std::vector<Ahead>& ahead,
                const LeafRead& read) {
  share_among_threads(entries.size(), kReadThreads, kReadsPerThread, [&](size_t i) {
    const Entry& e = entries[i];
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
    } else if (e.type != DT_DIR) {
      return;
    }
    Ahead& a = ahead[i];
    Fd transcript;
    std::string probe;
    if (!probe_leaf(dfd, e.name, probe, transcript, a.status, a.size)) {
      a.kind = Ahead::kFolder;
      return;
    }
    a.kind = Ahead::kLeaf;
    a.read = read(Leaf{dir, e.name, transcript.fd, a.size, &a.status});
  });
}

std::expected<bool, std::string> walk_below(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                            const LeafRead* read, const LeafVisit& visit, const FolderVisit& entered,
                                            bool* links) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A path that is not a folder yields nothing; a folder that cannot be listed is an error.
    struct stat st;
    if (!fsx::stat_path(dir, &st) || !S_ISDIR(st.st_mode)) return false;
    return std::unexpected(core::last_os_error_text());
  }
  struct Closer {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, Closer> guard(d);
  int dfd = ::dirfd(d);
  struct stat st;
  if (::fstat(dfd, &st) != 0) return std::unexpected(core::last_os_error_text());
  // A folder met a second time (through a link, or a link leading back up) is not entered again.
  if (!open.insert({st.st_dev, st.st_ino}).second) return false;
  if (entered) entered(dir, st);
  const dev_t dev = st.st_dev;
  std::string probe;
  // One entry (`ahead`: what reading ahead found of it, if anything); true stops the walk. A chat
  // folder is known by its device and inode too, so that one reached twice is visited once.
  auto step = [&](const char* name, unsigned char type, ino_t ino, Ahead* ahead) -> std::expected<bool, std::string> {
    if (ahead && ahead->kind == Ahead::kLeaf) {
      if (!open.insert({dev, ino}).second) return false;
      return visit(Leaf{dir, name, -1, ahead->size, &ahead->status, &ahead->read});
    }
    if (!ahead || ahead->kind != Ahead::kFolder) {
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(core::last_os_error_text());
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        ino = st.st_ino;
      }
      if (type != DT_DIR && type != DT_LNK) return false;
      std::pair<dev_t, ino_t> id{dev, ino};
      if (type == DT_LNK) {
        if (links) *links = true;
        // A link counts as what it leads to, wherever that is; a link to a file, or one that
        // leads nowhere, is skipped.
        if (::fstatat(dfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
        id = {st.st_dev, st.st_ino};
      }
      Fd transcript;
      size_t size = 0;
      if (probe_leaf(dfd, name, probe, transcript, st, size)) {
        if (!open.insert(id).second) return false;
        if (!read) return visit(Leaf{dir, name, transcript.fd, size, &st});
        std::any answer = (*read)(Leaf{dir, name, transcript.fd, size, &st});
        transcript.reset();
        return visit(Leaf{dir, name, -1, size, &st, &answer});
      }
    }
    return walk_below(dir / name, open, read, visit, entered, links);
  };
  if (!read) {
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return std::unexpected(core::last_os_error_text());
        return false;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      auto stop = step(e->d_name, e->d_type, e->d_ino, nullptr);
      if (!stop || *stop) return stop;
    }
  }
  // Reading ahead: the folder's entries first, then its chat folders read, then the walk.
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return std::unexpected(core::last_os_error_text());
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type, e->d_ino});
  }
  std::vector<Ahead> ahead(entries.size());
  read_ahead(dfd, dir, entries, ahead, *read);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto stop = step(entries[i].name.c_str(), entries[i].type, entries[i].ino, &ahead[i]);
    if (!stop || *stop) return stop;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> read_leaf_text(const Leaf& leaf, std::string& text) {
  if (leaf.transcript >= 0) {
    if (auto r = core::read_fd_into(leaf.transcript, leaf.size, text); !r) return r;
  } else {
    auto whole = core::read_file(leaf.dir() / "conversation.md");
    if (!whole) return std::unexpected(whole.error());
    text = std::move(*whole);
  }
  if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return {};
}

std::expected<std::string, std::string> read_text_file(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) return text;
  if (!core::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return core::is_valid_utf8(name) ? name : std::string();
}

}  // namespace store_detail

using namespace store_detail;
using core::ascii_lower;

namespace {

std::expected<std::optional<fs::path>, std::string> scan_leaves(const fs::path& chats, const LeafVisit& test) {
  std::set<std::pair<dev_t, ino_t>> open;
  std::optional<fs::path> found;
  auto r = walk(chats, open, [&](const Leaf& leaf) {
    if (!test(leaf)) return false;
    found = leaf.dir();
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> scan_conversation_leaves(
    const fs::path& chats, const std::function<bool(const fs::path&)>& test) {
  return scan_leaves(chats, [&](const Leaf& leaf) { return test(leaf.dir()); });
}

std::expected<std::vector<fs::path>, std::string> collect_conversation_leaf_dirs(const fs::path& chats) {
  std::vector<fs::path> out;
  auto r = scan_conversation_leaves(chats, [&](const fs::path& leaf) {
    out.push_back(leaf);
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

namespace {

constexpr size_t kHead = 64 * 1024;

// Reads the transcript's start into `text` (all of it when small, else the first 64 KiB) and
// finds its front matter there: the offset just past its closing line, npos when it does not
// close in what was read. `whole` tells whether `text` holds the whole file.
bool read_head(const Leaf& leaf, std::string& text, bool& whole, size_t& front_end) {
  if (leaf.transcript < 0) return false;
  if (leaf.size < kHead) {
    if (!core::read_fd_into(leaf.transcript, leaf.size, text)) return false;
    whole = true;
  } else {
    auto head = core::read_fd_head(leaf.transcript, kHead, text);
    if (!head) return false;
    whole = *head;
  }
  std::string_view h = text;
  size_t start = 0;
  while (h.substr(start).starts_with("\xef\xbb\xbf")) start += 3;
  size_t close = h.substr(start).starts_with("---\n") ? h.find("\n---\n", start + 4) : std::string_view::npos;
  front_end = close == std::string_view::npos ? close : close + 5;
  return true;
}

// What a lookup does with a transcript whose front matter names the chat: reads the text (valid
// UTF-8) and tells whether it holds a transcript, keeping what it needs (it may take the text).
using TakeTranscript = std::function<bool(std::string& text)>;

// Whether the chat folder's transcript reads whole and carries the id `wanted` (lower-cased);
// `take` reads it when it does. A transcript whose front matter names another chat cannot match
// whatever the rest holds, so only that front matter is checked, and of a large file only the
// first 64 KiB are read. `text` is a buffer kept from one folder to the next.
bool transcript_matches(const Leaf& leaf, const std::string& wanted, std::string& text, const TakeTranscript& take) {
  bool whole = false;
  size_t front_end = 0;
  if (!read_head(leaf, text, whole, front_end)) return false;
  if (front_end != std::string_view::npos) {
    std::string_view front_text = std::string_view(text).substr(0, front_end);
    if (!core::is_valid_utf8(front_text)) return false;
    auto front = read_chat_frontmatter(front_text);
    if (!front || ascii_lower(front->chat_id) != wanted) return false;
  }
  if (!whole) {
    if (::lseek(leaf.transcript, 0, SEEK_SET) != 0) return false;
    if (!core::read_fd_into(leaf.transcript, leaf.size, text)) return false;
  }
  if (!core::is_valid_utf8(text)) return false;
  if (front_end == std::string_view::npos) {
    auto front = read_chat_frontmatter(text);
    if (!front || ascii_lower(front->chat_id) != wanted) return false;
  }
  return take(text);
}

// `transcript_matches` for a folder known by its path.
bool folder_matches(const fs::path& dir, const std::string& wanted, std::string& text, const TakeTranscript& take) {
  Fd transcript{::openat(AT_FDCWD, (dir / "conversation.md").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st;
  if (transcript.fd < 0 || ::fstat(transcript.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  return transcript_matches(Leaf{parent, name, transcript.fd, st.st_size > 0 ? size_t(st.st_size) : 0}, wanted, text,
                            take);
}

bool parse_into(const std::string& text, std::optional<Transcript>& found) {
  auto t = parse_chat_markdown(text);
  if (!t) return false;
  found = std::move(*t);
  return true;
}

// The chat's folder by the index; `take` reads the transcript of a chat found by its
// front-matter id (one found by its folder name is not read), `forget` drops what it kept
// from a folder that did not match before the next is tried.
std::expected<std::optional<IndexedChat>, std::string> lookup_chat(const fs::path& chats, std::string_view id,
                                                                   const std::function<void()>& forget,
                                                                   const TakeTranscript& take) {
  if (auto r = validate_chat_id(id); !r) return std::unexpected(r.error());
  std::string wanted = ascii_lower(id);
  std::string buffer;
  return index_lookup(chats, id, [&](const fs::path& dir) {
    forget();
    return folder_matches(dir, wanted, buffer, take);
  });
}

}  // namespace

namespace store_detail {

std::optional<std::string> leaf_chat_id(const Leaf& leaf, std::string& text) {
  bool whole = false;
  size_t front_end = 0;
  if (!read_head(leaf, text, whole, front_end)) return std::nullopt;
  if (front_end == std::string_view::npos) {
    if (whole) return std::nullopt;
    if (::lseek(leaf.transcript, 0, SEEK_SET) != 0 || !core::read_fd_into(leaf.transcript, leaf.size, text))
      return std::nullopt;
  } else {
    text.resize(front_end);
  }
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto front = read_chat_frontmatter(text);
  if (!front || front->chat_id.empty()) return std::nullopt;
  return std::move(front->chat_id);
}

}  // namespace store_detail

std::expected<std::optional<FoundChat>, std::string> resolve_chat(const fs::path& chats, std::string_view id) {
  std::optional<Transcript> transcript;
  auto hit = lookup_chat(
      chats, id, [&] { transcript.reset(); }, [&](std::string& text) { return parse_into(text, transcript); });
  if (!hit) return std::unexpected(hit.error());
  if (!*hit) return std::nullopt;
  if ((*hit)->by_name) return FoundChat{(*hit)->dir, std::nullopt};
  return FoundChat{(*hit)->dir, std::move(transcript)};
}

std::expected<std::optional<FoundChatText>, std::string> resolve_chat_text(const fs::path& chats,
                                                                           std::string_view id) {
  std::unique_ptr<TranscriptText> transcript;
  auto hit = lookup_chat(
      chats, id, [&] { transcript.reset(); },
      [&](std::string& text) {
        auto t = std::make_unique<TranscriptText>();
        t->text = std::move(text);
        if (!parse_chat_text(*t)) {
          text = std::move(t->text);  // the buffer serves the next folder
          return false;
        }
        transcript = std::move(t);
        return true;
      });
  if (!hit) return std::unexpected(hit.error());
  if (!*hit) return std::nullopt;
  if ((*hit)->by_name) return FoundChatText{(*hit)->dir, nullptr};
  return FoundChatText{(*hit)->dir, std::move(transcript)};
}

std::expected<std::optional<fs::path>, std::string> find_chat_dir(const fs::path& chats, std::string_view id) {
  std::string wanted = ascii_lower(id);
  std::optional<Transcript> ignored;
  std::string buffer;
  return scan_leaves(chats, [&](const Leaf& leaf) {
    return transcript_matches(leaf, wanted, buffer, [&](std::string& text) { return parse_into(text, ignored); });
  });
}

std::expected<std::optional<fs::path>, std::string> resolve_chat_folder(const fs::path& chats, std::string_view id) {
  auto found = resolve_chat(chats, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return (*found)->dir;
}

void prune_empty_category_ancestors(const fs::path& start, const fs::path& chats) {
  fs::path f = start;
  for (;;) {
    if (paths_equal(f, chats)) return;
    // Only folders strictly inside the chats folder.
    auto rel = f.lexically_relative(chats);
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return;
    bool empty = true;
    auto listed = fsx::list_dir(f, [&](const std::string&, fsx::EntryKind) {
      empty = false;
      return false;
    });
    if (!listed) empty = true;
    if (!empty) return;
    fs::path parent = f.parent_path();
    if (parent.empty() || parent == f) return;
    if (::rmdir(f.c_str()) != 0) return;
    f = parent;
  }
}

}  // namespace velmora::markdown_chat
