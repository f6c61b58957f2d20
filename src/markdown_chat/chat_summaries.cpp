#include "markdown_chat/chat_store.hpp"

#include <sys/types.h>

#include <algorithm>
#include <any>
#include <optional>
#include <set>

#include "markdown_chat/chat_walk.hpp"
#include "data_folder/fs_util.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace fs = std::filesystem;
namespace fsx = data_folder::fsx;

using namespace store_detail;
using core::ascii_lower;

nlohmann::ordered_json ChatSummary::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Room for every member at once (the list writes thousands of these).
  j.get_ptr<nlohmann::ordered_json::object_t*>()->reserve(9);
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
// (user messages) is cut off the preview: the interface writes it for itself, it is no text
// anyone wrote, and the page never shows it.
// Which comment is the trailer: the first of the two names whose text runs to the message's end
// as an object; when that one does not read as JSON (the message quotes a trailer's opening before
// its own trailer), the last one that does, the text before it being all message.
std::string_view without_trailer(std::string_view text) {
  std::string_view trimmed = core::trim_unicode(text);
  if (!ends_with(trimmed, "-->")) return text;
  auto json_at = [&](size_t at) -> std::optional<std::string_view> {
    std::string_view rest = core::trim_unicode(trimmed.substr(at + 4));
    for (std::string_view tag : {"velmora-meta:", "velmora-user-meta:"}) {
      if (rest.substr(0, tag.size()) != tag) continue;
      std::string_view json = core::trim_unicode(rest.substr(tag.size(), rest.size() - tag.size() - 3));
      if (!json.empty() && json.front() == '{' && json.back() == '}') return json;
    }
    return std::nullopt;
  };
  auto reads = [](std::string_view json) { return nlohmann::json::accept(json); };
  size_t first = trimmed.find("<!--");
  for (; first != std::string_view::npos; first = trimmed.find("<!--", first + 1)) {
    if (json_at(first)) break;
  }
  if (first == std::string_view::npos) return text;
  if (reads(*json_at(first))) return trimmed.substr(0, first);
  for (size_t at = trimmed.rfind("<!--"); at != std::string_view::npos && at > first; at = trimmed.rfind("<!--", at - 1)) {
    if (auto json = json_at(at); json && reads(*json)) return trimmed.substr(0, at);
  }
  return trimmed.substr(0, first);
}

ChatSummary summary_of(const ChatFrontmatter& front, const std::string_view* last_content) {
  ChatSummary s;
  s.id = front.chat_id;
  s.title = front.title;
  s.updated_at = core::parse_iso_ms(front.updated_at).value_or(0);
  if (last_content) {
    std::string_view content = core::trim_unicode(without_trailer(*last_content));
    size_t bytes = 0, chars = 0;
    while (bytes < content.size() && chars < 72) {
      bytes += core::utf8_width(static_cast<unsigned char>(content[bytes]));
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

// The preview is the message with the greatest time (the last one, the messages being in time
// order, ties in file order), whatever it holds: an empty message gives an empty preview.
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

namespace {

// The listing; what it read goes to `seen` when given.
std::expected<std::vector<ChatSummary>, std::string> list_chats(const fs::path& chats, ListSeen* seen) {
  std::vector<ChatSummary> out;
  if (!fsx::exists(chats)) {
    if (seen) seen->unkept();
    index_replace(chats, {}, {});
    return out;
  }
  // Every chat folder is found first (a listing failure fails the whole command, before any
  // title is adopted); the transcripts are read as the walk meets their folders, many at once.
  struct Found {
    std::optional<fs::path> dir;      // only for a chat whose folder name gives a new title
    std::optional<std::string> title;
    ChatSummary summary;
  };
  // What reading a chat folder gave: its summary (nothing when the transcript does not read), and
  // the title its folder name gives it.
  struct Read {
    fs::path dir;
    std::optional<ChatSummary> summary;
    std::optional<std::string> title;
  };
  std::vector<Found> found;
  // What the walk saw becomes the store's index of chat folders.
  std::vector<std::pair<fs::path, std::string>> leaves;
  std::vector<std::pair<fs::path, struct stat>> folders;
  std::set<std::pair<dev_t, ino_t>> open;
  auto walked = walk_reading(
      chats, open,
      [](const Leaf& leaf) -> std::any {
        std::string text;
        Read r{leaf.dir(), std::nullopt, std::nullopt};
        if (!read_leaf_text(leaf, text)) return r;
        r.summary = chat_summary_from_markdown(text);
        if (r.summary) r.title = title_from_folder_name(leaf.name, *r.summary);
        return r;
      },
      [&](const Leaf& leaf) {
        if (seen) seen->leaf(leaf);
        auto* r = std::any_cast<Read>(leaf.read);
        leaves.emplace_back(r ? std::move(r->dir) : leaf.dir(), std::string());
        if (!r || !r->summary) return false;
        leaves.back().second = r->summary->id;
        found.push_back({r->title ? std::optional<fs::path>(leaves.back().first) : std::nullopt, std::move(r->title),
                         std::move(*r->summary)});
        return false;
      },
      [&](const fs::path& dir, const struct stat& st) {
        if (seen) seen->folder(dir, st);
        folders.emplace_back(dir, st);
      },
      seen ? seen->links() : nullptr);
  if (!walked) return std::unexpected(walked.error());
  index_replace(chats, std::move(leaves), folders);
  out.reserve(found.size());
  for (auto& f : found) {
    if (f.title) adopt_folder_title(*f.dir, *f.title, f.summary);
    out.push_back(std::move(f.summary));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace

std::expected<std::vector<ChatSummary>, std::string> list_summaries_from_chats_dir(const fs::path& chats) {
  return list_chats(chats, nullptr);
}

std::expected<ChatList, std::string> list_chats_since(const fs::path& chats, std::string_view known) {
  if (list_unchanged(chats, known)) return ChatList{std::string(known), true, {}};
  ListSeen seen;
  auto list = list_chats(chats, &seen);
  if (!list) return std::unexpected(list.error());
  return ChatList{std::move(seen).keep(chats), false, std::move(*list)};
}

}  // namespace velmora::markdown_chat
