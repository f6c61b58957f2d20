#include "markdown_chat/chat_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "markdown_chat/chat_store.hpp"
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
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Whether the folder a link leads to lies inside `root` (a canonical path).
bool leads_inside(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return false;
  return true;
}

namespace {

std::expected<bool, std::string> walk_below(const fs::path& dir, const fs::path& root,
                                            std::set<std::pair<dev_t, ino_t>>& open, const LeafVisit& visit,
                                            const FolderVisit& entered, bool* links);

}  // namespace

std::expected<bool, std::string> walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                      const LeafVisit& visit, const FolderVisit& entered, bool* links) {
  // The data folder holding the chats folder confines the walk, as the vault's walker does.
  std::error_code ec;
  fs::path root = fs::canonical(dir.parent_path(), ec);
  if (ec) root = dir.parent_path();
  return walk_below(dir, root, open, visit, entered, links);
}

namespace {

std::expected<bool, std::string> walk_below(const fs::path& dir, const fs::path& root,
                                            std::set<std::pair<dev_t, ino_t>>& open, const LeafVisit& visit,
                                            const FolderVisit& entered, bool* links) {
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
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!open.insert(key).second) return false;
  if (entered) entered(dir, st);
  struct Leave {
    std::set<std::pair<dev_t, ino_t>>& open;
    std::pair<dev_t, ino_t> key;
    ~Leave() { open.erase(key); }
  } leave{open, key};
  std::string probe;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return std::unexpected(core::last_os_error_text());
      return false;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(core::last_os_error_text());
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type != DT_DIR && type != DT_LNK) continue;
    if (type == DT_LNK && links) *links = true;
    // Links count as what they lead to, inside the data folder only: a chat folder linked in
    // from elsewhere is neither read nor written.
    if (type == DT_LNK && (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))) continue;
    if (type == DT_LNK && !leads_inside(dir / name, root)) continue;
    // A folder holding a regular file conversation.md is a chat folder. The file is opened
    // (never blocking, should it be a pipe) and then tested, which saves a lookup by path.
    probe.assign(name);
    probe += "/conversation.md";
    Fd transcript{::openat(dfd, probe.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    bool leaf;
    size_t size = 0;
    if (transcript.fd >= 0) {
      leaf = ::fstat(transcript.fd, &st) == 0 && S_ISREG(st.st_mode);
      size = leaf && st.st_size > 0 ? size_t(st.st_size) : 0;
    } else {
      leaf = ::fstatat(dfd, probe.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (leaf) {
      if (visit(Leaf{dir, name, transcript.fd, size})) return true;
      continue;
    }
    transcript = Fd{};
    auto inner = walk_below(dir / name, root, open, visit, entered, links);
    if (!inner) return inner;
    if (*inner) return true;
  }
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

// Whether the chat folder's transcript reads whole and carries the id `wanted` (lower-cased);
// the transcript goes to `found` when it does. A transcript whose front matter names another
// chat cannot match whatever the rest holds, so only that front matter is checked, and of a
// large file only the first 64 KiB are read. `text` is a buffer kept from one folder to the next.
bool transcript_matches(const Leaf& leaf, const std::string& wanted, std::string& text,
                        std::optional<Transcript>& found) {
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
  auto t = parse_chat_markdown(text);
  if (!t) return false;
  found = std::move(*t);
  return true;
}

// `transcript_matches` for a folder known by its path.
bool folder_matches(const fs::path& dir, const std::string& wanted, std::string& text,
                    std::optional<Transcript>& found) {
  Fd transcript{::openat(AT_FDCWD, (dir / "conversation.md").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  struct stat st;
  if (transcript.fd < 0 || ::fstat(transcript.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  return transcript_matches(Leaf{parent, name, transcript.fd, st.st_size > 0 ? size_t(st.st_size) : 0}, wanted, text,
                            found);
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
  if (auto r = validate_chat_id(id); !r) return std::unexpected(r.error());
  std::string wanted = ascii_lower(id);
  std::optional<Transcript> transcript;
  std::string buffer;
  auto hit = index_lookup(chats, id, [&](const fs::path& dir) {
    transcript.reset();
    return folder_matches(dir, wanted, buffer, transcript);
  });
  if (!hit) return std::unexpected(hit.error());
  if (!*hit) return std::nullopt;
  if ((*hit)->by_name) return FoundChat{(*hit)->dir, std::nullopt};
  return FoundChat{(*hit)->dir, std::move(transcript)};
}

std::expected<std::optional<fs::path>, std::string> find_chat_dir(const fs::path& chats, std::string_view id) {
  std::string wanted = ascii_lower(id);
  std::optional<Transcript> ignored;
  std::string buffer;
  return scan_leaves(chats, [&](const Leaf& leaf) { return transcript_matches(leaf, wanted, buffer, ignored); });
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
