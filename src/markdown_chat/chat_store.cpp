#include "markdown_chat/chat_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>
#include <set>

#include "markdown_chat/fs_util.hpp"
#include "markdown_chat/storage_config.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using core::ascii_lower;

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Number of bytes of the UTF-8 character starting with `c`.
size_t char_width(unsigned char c) { return c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4; }

// A folder name as text; empty when it is not valid UTF-8.
std::string name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return core::is_valid_utf8(name) ? name : std::string();
}

bool is_whitespace_char(std::string_view s, size_t i, size_t* width) {
  *width = char_width(static_cast<unsigned char>(s[i]));
  std::string_view one = s.substr(i, *width);
  return core::trim_unicode(one).empty();
}

}  // namespace

bool is_valid_chat_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  if (id[14] < '1' || id[14] > '5') return false;
  return std::string_view("89abAB").find(id[19]) != std::string_view::npos;
}

std::expected<void, std::string> validate_chat_id(std::string_view id) {
  if (!is_valid_chat_id(id)) return std::unexpected(std::string("invalid chat id"));
  return {};
}

std::string compact_uuid_hex(std::string_view id) {
  std::string out;
  for (char c : id)
    if (c != '-') out += c;
  return ascii_lower(out);
}

std::string title_slug_for_folder(std::string_view title) {
  std::string_view t = core::trim_unicode(title);
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < t.size();) {
    if (out.size() > 71) break;
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (is_ascii_alnum(c)) {
      if (pending && !out.empty()) out += '-';
      out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      pending = false;
    } else if (!out.empty()) {
      pending = true;
    }
    i += char_width(c);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "chat";
  std::string lower = ascii_lower(out);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") {
    out += "-folder";
  } else if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
             lower[3] <= '9') {
    out += "-x";
  }
  return out;
}

std::string slug_to_display_title(std::string_view slug) {
  std::string out;
  size_t start = 0;
  while (start <= slug.size()) {
    size_t end = slug.find('-', start);
    if (end == std::string_view::npos) end = slug.size();
    std::string_view piece = slug.substr(start, end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      std::string word(piece);
      for (size_t k = 0; k < word.size(); ++k) {
        char& c = word[k];
        if (k == 0) {
          if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
          c = char(c - 'A' + 'a');
        }
      }
      out += word;
    }
    start = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> chat_folder_name(std::string_view title, std::string_view chat_id,
                                                         const fs::path& holder, const std::optional<fs::path>& current) {
  if (auto r = validate_chat_id(chat_id); !r) return std::unexpected(r.error());
  auto too_long = [](const std::string& name) { return name.size() > 200; };
  if (ascii_lower(core::trim_unicode(title)) == "new chat") {
    std::string name = "new-chat--" + std::string(chat_id);
    if (too_long(name)) return std::unexpected(std::string("conversation folder name too long"));
    return name;
  }
  std::string slug = title_slug_for_folder(title);
  std::string compact = compact_uuid_hex(chat_id);
  for (size_t k = 6; k <= 32; ++k) {
    std::string name = slug + "--" + compact.substr(0, k);
    if (too_long(name)) return std::unexpected(std::string("conversation folder name too long"));
    fs::path candidate = holder / name;
    if (current && paths_equal(candidate, *current)) return name;
    if (!fsx::exists(candidate)) return name;
  }
  return std::unexpected(std::string("could not allocate unique folder suffix"));
}

namespace {

// A chat folder met by the walk: its path and its conversation.md, open for reading (-1 when
// it is a regular file that could not be opened).
struct Leaf {
  const fs::path& parent;
  std::string_view name;
  int transcript;
  size_t size;  // of the open transcript
  fs::path dir() const { return parent / name; }
};
using LeafVisit = std::function<bool(const Leaf&)>;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Depth-first walk; `visit` returns true to stop. Folders already open on the way down (by
// device and inode) are not entered again, so links cannot make the walk go round forever.
std::expected<bool, std::string> walk(const fs::path& dir, std::set<std::pair<dev_t, ino_t>>& open,
                                      const LeafVisit& visit) {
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
    // Links count as what they lead to.
    if (type == DT_LNK && (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode))) continue;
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
    auto inner = walk(dir / name, open, visit);
    if (!inner) return inner;
    if (*inner) return true;
  }
}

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

// The transcript's text into `text`, read from its open file; "stream did not contain valid
// UTF-8" when it is not UTF-8.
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

// Whether the chat folder's transcript reads whole and carries the id `wanted` (lower-cased);
// the transcript goes to `found` when it does. A transcript whose front matter names another
// chat cannot match whatever the rest holds, so only that front matter is checked, and of a
// large file only the first 64 KiB are read. `text` is a buffer kept from one folder to the next.
bool transcript_matches(const Leaf& leaf, const std::string& wanted, std::string& text,
                        std::optional<Transcript>& found) {
  constexpr size_t kHead = 64 * 1024;
  if (leaf.transcript < 0) return false;
  bool whole;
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
  if (close != std::string_view::npos) {
    std::string_view front_text = h.substr(0, close + 5);
    if (!core::is_valid_utf8(front_text)) return false;
    auto front = read_chat_frontmatter(front_text);
    if (!front || ascii_lower(front->chat_id) != wanted) return false;
  }
  if (!whole) {
    if (::lseek(leaf.transcript, 0, SEEK_SET) != 0) return false;
    if (!core::read_fd_into(leaf.transcript, leaf.size, text)) return false;
  }
  if (!core::is_valid_utf8(text)) return false;
  if (close == std::string_view::npos) {
    auto front = read_chat_frontmatter(text);
    if (!front || ascii_lower(front->chat_id) != wanted) return false;
  }
  auto t = parse_chat_markdown(text);
  if (!t) return false;
  found = std::move(*t);
  return true;
}

}  // namespace

std::expected<std::optional<FoundChat>, std::string> resolve_chat(const fs::path& chats, std::string_view id) {
  if (auto r = validate_chat_id(id); !r) return std::unexpected(r.error());
  std::string wanted = ascii_lower(id);
  std::optional<Transcript> transcript;
  std::string buffer;
  auto by_id = scan_leaves(chats, [&](const Leaf& leaf) { return transcript_matches(leaf, wanted, buffer, transcript); });
  if (!by_id) return std::unexpected(by_id.error());
  if (*by_id) return FoundChat{**by_id, std::move(transcript)};
  std::string suffix = "--" + wanted;
  auto by_name = scan_conversation_leaves(chats, [&](const fs::path& leaf) {
    std::string name = ascii_lower(name_text(leaf));
    return name == wanted || name.ends_with(suffix);
  });
  if (!by_name) return std::unexpected(by_name.error());
  if (!*by_name) return std::nullopt;
  return FoundChat{**by_name, std::nullopt};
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

std::expected<std::optional<fs::path>, std::string> resolve_transcript_path(const fs::path& data_root,
                                                                            std::string_view id) {
  auto dir = resolve_chat_folder(chats_dir(data_root), id);
  if (!dir || !*dir) return dir;
  return **dir / "conversation.md";
}

std::expected<std::optional<fs::path>, std::string> scheduled_state_path(const fs::path& data_root,
                                                                         std::string_view id) {
  auto dir = resolve_chat_folder(chats_dir(data_root), id);
  if (!dir || !*dir) return dir;
  return **dir / "scheduled.json";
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

std::vector<std::string> normalize_category_path(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    if (out.size() >= 2) break;
    // Runs of white space become one space (which also trims).
    std::string joined;
    bool in_space = true;
    for (size_t i = 0; i < raw.size();) {
      size_t w;
      if (is_whitespace_char(raw, i, &w)) {
        in_space = true;
      } else {
        if (in_space && !joined.empty()) joined += ' ';
        in_space = false;
        joined.append(raw, i, w);
      }
      i += w;
    }
    std::string stripped;
    for (char c : joined)
      if (c != '/' && c != '\\') stripped += c;
    std::string_view t = core::trim_unicode(stripped);
    size_t bytes = 0, chars = 0;
    while (bytes < t.size() && chars < 48) {
      bytes += char_width(static_cast<unsigned char>(t[bytes]));
      ++chars;
    }
    std::string name(core::trim_unicode(t.substr(0, bytes)));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

nlohmann::ordered_json ChatSummary::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["title"] = title;
  j["updatedAt"] = updated_at;
  j["preview"] = preview;
  j["expiresAt"] = nullptr;
  if (category_path && !category_path->empty()) j["categoryPath"] = *category_path;
  if (category_path_manual) j["categoryPathManual"] = true;
  if (category_auto_at_user_turns && *category_auto_at_user_turns > 0)
    j["categoryAutoAtUserTurns"] = *category_auto_at_user_turns;
  if (schedule_hub) j["scheduleHub"] = true;
  return j;
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The message's trailer "<!-- velmora-meta: {...} -->" (replies) or "<!-- velmora-user-meta: {...} -->"
// (user messages) is cut off; the interface reads it, nobody is meant to see it.
std::string_view without_trailer(std::string_view text) {
  std::string_view trimmed = core::trim_unicode(text);
  if (!ends_with(trimmed, "-->")) return text;
  for (size_t at = trimmed.find("<!--"); at != std::string_view::npos; at = trimmed.find("<!--", at + 1)) {
    std::string_view rest = core::trim_unicode(trimmed.substr(at + 4));
    for (std::string_view tag : {"velmora-meta:", "velmora-user-meta:"}) {
      if (rest.substr(0, tag.size()) != tag) continue;
      std::string_view json = core::trim_unicode(rest.substr(tag.size(), rest.size() - tag.size() - 3));
      if (!json.empty() && json.front() == '{' && json.back() == '}') return trimmed.substr(0, at);
    }
  }
  return text;
}

// What a reader sees of a stored message: no trailer, no thinking (think-tag spans, and everything
// up to the marker that ends the thinking part).
std::string visible_message_text(std::string_view content) {
  std::string text(without_trailer(content));
  for (std::string_view tag : {"think", "redacted_thinking"}) {
    const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    for (;;) {
      std::string lower = ascii_lower(text);
      size_t start = lower.find(open);
      if (start == std::string::npos) break;
      size_t end = lower.find(close, start + open.size());
      if (end == std::string::npos) break;
      text.erase(start, end + close.size() - start);
    }
  }
  constexpr std::string_view kThinkingEnd = "<!-- velmora:thinking-end -->";
  if (size_t marker = text.find(kThinkingEnd); marker != std::string::npos) text.erase(0, marker + kThinkingEnd.size());
  return text;
}

ChatSummary summary_of(const ChatFrontmatter& front, const std::string_view* last_content) {
  ChatSummary s;
  s.id = front.chat_id;
  s.title = front.title;
  s.updated_at = core::parse_iso_ms(front.updated_at).value_or(0);
  if (last_content) {
    const std::string visible = visible_message_text(*last_content);
    std::string_view content = core::trim_unicode(visible);
    size_t bytes = 0, chars = 0;
    while (bytes < content.size() && chars < 72) {
      bytes += char_width(static_cast<unsigned char>(content[bytes]));
      ++chars;
    }
    s.preview = std::string(content.substr(0, bytes));
    if (bytes < content.size()) s.preview += "\xe2\x80\xa6";
  }
  s.category_path = front.category_path;
  s.category_path_manual = front.category_path_manual.value_or(false);
  s.category_auto_at_user_turns = front.category_auto_at_user_turns;
  s.schedule_hub = front.schedule_hub.value_or(false);
  return s;
}

}  // namespace

std::optional<ChatSummary> chat_summary_from_transcript(const Transcript& t) {
  if (t.front.chat_id.empty()) return std::nullopt;
  if (t.messages.empty()) return summary_of(t.front, nullptr);
  std::string_view last = t.messages.back().content;
  return summary_of(t.front, &last);
}

std::optional<ChatSummary> chat_summary_from_markdown(std::string_view text) {
  std::string storage;
  auto head = read_chat_head(text, storage);
  if (!head || head->front.chat_id.empty()) return std::nullopt;
  if (!head->last_message) return summary_of(head->front, nullptr);
  return summary_of(head->front, &head->last_message->content);
}

namespace {

// A folder renamed by hand to "<slug>--<id or id prefix>" gives the chat the slug's title.
// The title a chat folder's name gives its chat, when the name was changed by hand to another
// "<slug>--<id or id prefix>"; nothing when the name leaves the title as it is.
std::optional<std::string> title_from_folder_name(std::string_view folder_name, const ChatSummary& summary) {
  std::string n = ascii_lower(core::trim_unicode(core::is_valid_utf8(folder_name) ? folder_name : std::string_view()));
  std::string id = ascii_lower(summary.id);
  if (!is_valid_chat_id(summary.id) || n == id) return std::nullopt;
  std::string slug;
  if (n.ends_with("--" + id)) {
    slug = n.substr(0, n.size() - id.size() - 2);
  } else {
    // An ending "--" + the first K (32 down to 6) digits of the compact id. The digits hold no
    // hyphen, so such an ending can only start at the name's last "--".
    size_t dashes = n.rfind("--");
    if (dashes == std::string::npos) return std::nullopt;
    std::string_view digits = std::string_view(n).substr(dashes + 2);
    if (digits.size() < 6 || digits.size() > 32 || !compact_uuid_hex(summary.id).starts_with(digits))
      return std::nullopt;
    slug = n.substr(0, dashes);
  }
  if (slug.empty() || slug == title_slug_for_folder(summary.title)) return std::nullopt;
  return slug_to_display_title(slug);
}

// Gives the chat in `folder` the title `title` (and a fresh `updatedAt`); the summary follows
// only when the transcript was rewritten.
void adopt_folder_title(const fs::path& folder, const std::string& title, ChatSummary& summary) {
  fs::path file = folder / "conversation.md";
  auto text = read_text_file(file);
  if (!text) return;
  auto t = parse_chat_markdown(*text);
  if (!t) return;
  int64_t now = core::now_ms();
  t->front.title = title;
  t->front.updated_at = core::ms_to_iso(now);
  if (!core::atomic_write(file, render_chat_markdown(t->front, t->messages))) return;
  summary.title = title;
  summary.updated_at = now;
}

}  // namespace

std::expected<std::vector<ChatSummary>, std::string> list_summaries_from_chats_dir(const fs::path& chats) {
  std::vector<ChatSummary> out;
  if (!fsx::exists(chats)) return out;
  // Every chat folder is found first (a listing failure fails the whole command, before any
  // title is adopted); each transcript is read as the walk meets it.
  struct Found {
    std::optional<fs::path> dir;      // only for a chat whose folder name gives a new title
    std::optional<std::string> title;
    ChatSummary summary;
  };
  std::vector<Found> found;
  std::set<std::pair<dev_t, ino_t>> open;
  std::string text;  // one buffer for every transcript
  auto walked = walk(chats, open, [&](const Leaf& leaf) {
    if (!read_leaf_text(leaf, text)) return false;
    auto summary = chat_summary_from_markdown(text);
    if (!summary) return false;
    auto title = title_from_folder_name(leaf.name, *summary);
    found.push_back({title ? std::optional<fs::path>(leaf.dir()) : std::nullopt, std::move(title), std::move(*summary)});
    return false;
  });
  if (!walked) return std::unexpected(walked.error());
  out.reserve(found.size());
  for (auto& f : found) {
    if (f.title) adopt_folder_title(*f.dir, *f.title, f.summary);
    out.push_back(std::move(f.summary));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

const std::string& default_scheduled_state_json() {
  static const std::string text = [] {
    struct Def { const char *id, *title, *description, *system, *user; };
    const Def defs[] = {
        {"daily-summary", "Daily summary", "Summarize the conversation highlights from the last day.",
         "You are Velmora's scheduled assistant. Produce a concise, factual summary. Use the same language as the "
         "conversation.",
         "Summarize this conversation for the user. Include key decisions, open questions, and suggested next steps."},
        {"weekly-review", "Weekly review", "Reflect on the thread and list themes, progress, and follow-ups.",
         "You are Velmora's scheduled assistant. Write a structured weekly review with short sections.",
         "Review the conversation below and produce a weekly review: themes, progress, blockers, and recommended "
         "actions."},
        {"research-digest", "Research digest", "Extract claims, sources mentioned, and gaps for further research.",
         "You are Velmora's research assistant. Be precise; separate facts from speculation.",
         "From this conversation, produce a research digest: main claims, cited or implied sources, and open research "
         "questions."},
    };
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["taskDefinitions"] = nlohmann::ordered_json::array();
    for (const auto& d : defs) {
      nlohmann::ordered_json def;
      def["id"] = d.id;
      def["title"] = d.title;
      def["description"] = d.description;
      def["systemPrompt"] = d.system;
      def["userPromptTemplate"] = d.user;
      def["createdAt"] = 0;
      def["updatedAt"] = 0;
      doc["taskDefinitions"].push_back(std::move(def));
    }
    doc["runs"] = nlohmann::ordered_json::array();
    return doc.dump(2) + "\n";
  }();
  return text;
}

std::optional<size_t> find_message_index(const std::vector<ChatMessage>& messages, std::string_view id) {
  std::string_view wanted = core::trim_unicode(id);
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].id == wanted) return i;
  std::string lower = ascii_lower(wanted);
  for (size_t i = 0; i < messages.size(); ++i)
    if (ascii_lower(messages[i].id) == lower) return i;
  return std::nullopt;
}

}  // namespace velmora::markdown_chat
