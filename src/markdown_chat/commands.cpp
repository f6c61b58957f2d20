#include "markdown_chat/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "markdown_chat/chat_store.hpp"
#include "markdown_chat/chat_walk.hpp"
#include "markdown_chat/chat_writes.hpp"
#include "markdown_chat/shared_work.hpp"
#include "markdown_chat/streamed_text.hpp"
#include "markdown_chat/commands_impl.hpp"
#include "data_folder/fs_util.hpp"
#include "data_folder/data_folder.hpp"
#include "markdown_chat/transcript.hpp"
#include "value_tape.hpp"
#include "velmora/core/atomic_write.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"
#include "velmora/core/uuid.hpp"

namespace velmora::markdown_chat {

using namespace bridge;
using namespace data_folder;
namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;
using store_detail::index_note;

constexpr std::string_view kChatNotFound = "chat not found";
constexpr std::string_view kMessageNotFound = "message not found";
constexpr std::string_view kNoFolderForId = "could not find a conversation folder for that chat id";
constexpr std::string_view kMissingChatId = "missing chat id";


std::expected<std::string, std::string> read_utf8(const fs::path& p) {
  auto text = core::read_file(p);
  if (!text) return text;
  if (!core::is_valid_utf8(*text)) return Fail("stream did not contain valid UTF-8");
  return text;
}

struct OpenChat {
  fs::path file;
  Transcript transcript;
};

// Settings, chat lookup by id (as given), read and parse; std::nullopt when there is no such chat.
// Called in the chat's turn (chat_writes.hpp).
std::expected<std::optional<OpenChat>, std::string> open_chat(const AppHandle& app, std::string_view id) {
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  auto found = resolve_chat(chats_dir(*root), id);
  if (!found) return Fail(found.error());
  if (!*found) return std::nullopt;
  remove_leftover_temporary((*found)->dir);
  fs::path file = (*found)->dir / "conversation.md";
  // Found by its id, the chat has been read already; found by its folder name, it is read now.
  if ((*found)->transcript) return OpenChat{file, std::move(*(*found)->transcript)};
  auto text = read_utf8(file);
  if (!text) return Fail(text.error());
  auto t = parse_chat_markdown(*text);
  if (!t) return Fail(t.error());
  return OpenChat{file, std::move(*t)};
}

std::expected<OpenChat, std::string> open_existing_chat(const AppHandle& app, std::string_view id) {
  auto chat = open_chat(app, id);
  if (!chat) return Fail(chat.error());
  if (!*chat) return Fail(std::string(kChatNotFound));
  return std::move(**chat);
}

// A chat's transcript with its messages found in place; null when there is no such chat.
std::expected<std::unique_ptr<TranscriptText>, std::string> read_chat_text(const AppHandle& app, std::string_view id) {
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  auto found = resolve_chat_text(chats_dir(*root), id);
  if (!found) return Fail(found.error());
  if (!*found) return nullptr;
  remove_leftover_temporary((*found)->dir);
  std::unique_ptr<TranscriptText> chat = std::move((*found)->transcript);
  // Found by its folder name, the chat is read now.
  if (!chat) {
    chat = std::make_unique<TranscriptText>();
    auto text = read_utf8((*found)->dir / "conversation.md");
    if (!text) return Fail(text.error());
    chat->text = std::move(*text);
    if (auto parsed = parse_chat_text(*chat); !parsed) return Fail(parsed.error());
  }
  return chat;
}

// The whole message list as the page's JSON text, read in place from the transcript's bytes.
TextResult messages_text(const AppHandle& app, std::string_view id) {
  auto chat = read_chat_text(app, id);
  if (!chat) return Fail(chat.error());
  if (!*chat) return std::string("[]");
  std::string out;
  append_messages_json(out, (*chat)->messages);
  return out;
}

// For a page that reads replies through the extension: the reply as a tape, sent to the page
// from the transcript's own bytes where it takes it so (kReplyTapeSent), else as one text.
TextResult messages_tape(const Call& call, std::string_view id) {
  auto read = read_chat_text(call.app(), id);
  if (!read) return Fail(read.error());
  const std::shared_ptr<TranscriptText> chat = std::move(*read);
  const std::vector<MessageView> none;
  const auto& messages = chat ? chat->messages : none;
  struct Held {
    std::shared_ptr<TranscriptText> chat;
    std::string glue;
  };
  auto held = std::make_shared<Held>(Held{chat, {}});
  auto pieces = messages_tape_pieces(held->glue, messages, page::tape::kReplyOpening);
  if (call.send_reply_tape({pieces, held})) return std::string(page::tape::kReplyTapeSent);
  std::string out;
  for (auto p : pieces) out.append(p);
  return out;
}

// A value as a reply's tape; as JSON text when it cannot be one.
TextResult as_tape(const CommandResult& value) {
  if (!value) return Fail(value.error());
  std::string out(page::tape::kReplyOpening);
  if (bridge::append_value_tape(out, *value)) return out;
  return result_text(*value);
}

TextResult as_text(const CommandResult& value) {
  if (!value) return Fail(value.error());
  return result_text(*value);
}


// ---- Reading a long chat piece by piece
//
// The page asks for the last messages first (to paint the chat's last screen at once), then for
// the earlier ones in pieces. The transcript is read and parsed once for the first piece and kept
// here until the piece that reaches its first message has been answered, a newer chat is opened
// this way, or the program writes the file. A piece asked for after the file changed on disk is
// refused, and the page reads the chat whole instead.

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
}

struct LoadingChat {
  std::string chat_id;
  std::string version;
  fs::path file;
  FileStamp stamp;
  std::shared_ptr<const std::vector<ChatMessage>> messages;
};

std::mutex loading_mutex;
std::optional<LoadingChat> loading;
uint64_t loading_serial = 0;

void forget_loading(const fs::path& file) {
  std::lock_guard lock(loading_mutex);
  if (loading && loading->file == file) loading.reset();
}

Json messages_piece(const std::vector<ChatMessage>& all, size_t start, size_t end, const std::string& version) {
  Json list = Json::array();
  for (size_t i = start; i < end; ++i) list.push_back(all[i].to_json());
  return Json{{"total", all.size()}, {"version", version}, {"messages", std::move(list)}};
}

constexpr std::string_view kChatChanged = "the chat changed while it was being read";

// `tail`: the last `tail` messages, keeping the chat for the pieces before them.
CommandResult messages_tail(const AppHandle& app, std::string_view id, int64_t tail) {
  if (tail < 0) return Fail(std::string("tail must not be negative"));
  // The file's stamp before and after the read: a write in between is read again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto root = require_data_root(app);
    if (!root) return Fail(root.error());
    auto found = resolve_transcript_path(*root, id);
    if (!found) return Fail(found.error());
    if (!*found) return Json{{"total", 0}, {"version", ""}, {"messages", Json::array()}};
    auto before = stamp_of(**found);
    VELMORA_TRY(chat, open_chat(app, id));
    if (!chat) return Json{{"total", 0}, {"version", ""}, {"messages", Json::array()}};
    auto after = stamp_of(chat->file);
    if (!before || !after || !(*before == *after) || chat->file != **found) continue;
    auto all = std::make_shared<const std::vector<ChatMessage>>(std::move(chat->transcript.messages));
    const size_t start = all->size() - std::min<size_t>(all->size(), size_t(tail));
    std::lock_guard lock(loading_mutex);
    std::string version = std::to_string(++loading_serial);
    Json out = messages_piece(*all, start, all->size(), version);
    if (start > 0) loading = LoadingChat{std::string(id), version, chat->file, *after, all};
    else loading.reset();
    return out;
  }
  return Fail(std::string(kChatChanged));
}

// `version`, `start`, `end`: messages [start, end) of the chat the tail was read from.
CommandResult messages_range(std::string_view id, const std::string& version, int64_t start, int64_t end) {
  std::unique_lock lock(loading_mutex);
  if (!loading || loading->chat_id != id || loading->version != version) return Fail(std::string(kChatChanged));
  auto stamp = stamp_of(loading->file);
  if (!stamp || !(*stamp == loading->stamp)) {
    loading.reset();
    return Fail(std::string(kChatChanged));
  }
  auto all = loading->messages;
  const auto total = int64_t(all->size());
  if (start < 0 || end < start || end > total) return Fail(std::string("the range is outside the chat's messages"));
  // The piece that reaches the first message ends the read.
  if (start == 0) loading.reset();
  lock.unlock();
  return messages_piece(*all, size_t(start), size_t(end), version);
}

std::expected<void, std::string> save(const OpenChat& chat) {
  forget_loading(chat.file);
  return write_transcript(chat.file, render_chat_markdown(chat.transcript.front, chat.transcript.messages));
}

CommandResult done(std::expected<void, std::string> r) {
  if (!r) return Fail(r.error());
  return nullptr;
}

CommandResult create_chat(const AppHandle& app, const std::optional<std::string>& preferred) {
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  fs::path chats = chats_dir(*root);
  std::string id;
  if (preferred && !core::trim_unicode(*preferred).empty()) {
    id = std::string(core::trim_unicode(*preferred));
    if (auto r = validate_chat_id(id); !r) return Fail(r.error());
  } else {
    id = core::uuid_v4();
  }
  auto existing = resolve_chat_folder(chats, id);
  if (!existing) return Fail(existing.error());
  if (*existing) {
    auto text = read_utf8(**existing / "conversation.md");
    if (!text) return Fail(text.error());
    // A chat that holds this id but cannot be read is reported, never written over.
    auto t = parse_chat_markdown(*text);
    if (!t) return Fail(t.error());
    auto summary = chat_summary_from_transcript(*t);
    if (!summary) return Fail(std::string("the chat with that id has no chatId in its front matter"));
    return summary->to_json();
  }
  int64_t now = core::now_ms();
  ChatFrontmatter front;
  front.chat_id = id;
  front.title = "New chat";
  front.created_at = core::ms_to_iso(now);
  front.updated_at = front.created_at;
  auto name = chat_folder_name(front.title, id, chats, std::nullopt);
  if (!name) return Fail(name.error());
  fs::path folder = chats / *name;
  if (auto r = core::create_dir_all(folder); !r) return Fail(r.error());
  if (auto r = write_transcript(folder / "conversation.md", render_chat_markdown(front, {})); !r) return Fail(r.error());
  if (auto r = core::atomic_write(folder / "scheduled.json", default_scheduled_state_json()); !r) return Fail(r.error());
  index_note(chats, id, folder, {chats});
  ChatSummary s;
  s.id = id;
  s.title = front.title;
  s.updated_at = now;
  return s.to_json();
}

CommandResult delete_chat(const AppHandle& app, const std::string& raw_id) {
  std::string id(core::trim_unicode(raw_id));
  if (id.empty()) return Fail(std::string(kMissingChatId));
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  fs::path chats = chats_dir(*root);
  auto folder = resolve_chat_folder(chats, id);
  if (!folder) return Fail(folder.error());
  if (!*folder) return Fail(std::string(kNoFolderForId));
  struct stat st;
  auto removed = ::lstat((*folder)->c_str(), &st) != 0 ? std::expected<void, std::string>() : fsx::remove_dir_all(**folder);
  index_note(chats, id, std::nullopt, {(*folder)->parent_path()});
  return done(removed);
}

CommandResult add_message(const AppHandle& app, const std::string& chat_id, const std::optional<std::string>& id,
                          const std::string& role, const std::string& content, int64_t timestamp) {
  VELMORA_TRY(chat, open_existing_chat(app, chat_id));
  // Only what the reader reads back is stored: anything else would vanish on the next read.
  if (!is_readable_role(role)) return Fail(std::string("invalid message role: expected user, assistant or system"));
  if (id && !is_readable_message_id(*id))
    return Fail(std::string("invalid message id: expected 36 hexadecimal digits and hyphens"));
  // The transcript's reader takes years 0000 to 9999 only; a time it would refuse makes the
  // whole chat unreadable, so it is refused here and the file is left as it was.
  if (core::parse_iso_ms(core::ms_to_iso(timestamp)) != timestamp)
    return Fail(std::string("invalid message timestamp: expected a time in the years 0000 to 9999"));
  ChatMessage m{id ? *id : core::uuid_v4(), role, content, timestamp};
  auto& msgs = chat.transcript.messages;
  msgs.push_back(m);
  sort_messages(msgs);
  int64_t stored = core::parse_iso_ms(chat.transcript.front.updated_at).value_or(0);
  chat.transcript.front.updated_at = core::ms_to_iso(std::max(timestamp, stored));
  if (auto r = save(chat); !r) return Fail(r.error());
  return m.to_json();
}

// The edits of one write in turn: each message named gets its new text, in the order given; the
// chat is written once when any message matched.
std::vector<EditResult> apply_edits(const AppHandle& app, const std::string& chat_id, const std::vector<MessageEdit>& edits) {
  std::vector<EditResult> out(edits.size());
  auto chat = open_existing_chat(app, chat_id);
  if (!chat) {
    out.assign(edits.size(), Fail(chat.error()));
    return out;
  }
  int64_t now = core::now_ms();
  bool any = false;
  for (size_t i = 0; i < edits.size(); ++i) {
    bool matched = false;
    for (auto& m : chat->transcript.messages) {
      if (m.id == edits[i].message_id) {
        m.content = edits[i].content;
        matched = true;
      }
    }
    if (!matched) out[i] = Fail(std::string(kMessageNotFound));
    any = any || matched;
  }
  if (!any) return out;
  chat->transcript.front.updated_at = core::ms_to_iso(now);
  if (auto r = save(*chat); !r)
    for (auto& result : out)
      if (result) result = Fail(r.error());
  return out;
}



CommandResult delete_range(const AppHandle& app, const std::string& chat_id, const std::string& from,
                           const std::string& to) {
  VELMORA_TRY(chat, open_existing_chat(app, chat_id));
  auto& msgs = chat.transcript.messages;
  auto a = find_message_index(msgs, from);
  auto b = find_message_index(msgs, to);
  if (!a || !b) return Fail(std::string(kMessageNotFound));
  if (*b < *a) return Fail(std::string("invalid delete range"));
  msgs.erase(msgs.begin() + std::ptrdiff_t(*a), msgs.begin() + std::ptrdiff_t(*b) + 1);
  chat.transcript.front.updated_at = core::ms_to_iso(core::now_ms());
  return done(save(chat));
}

CommandResult touch_meta(const AppHandle& app, const std::string& chat_id, const std::string& title) {
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  auto folder = resolve_chat_folder(chats_dir(*root), chat_id);
  if (!folder) return Fail(folder.error());
  if (!*folder) return Fail(std::string(kChatNotFound));
  fs::path current = **folder;
  fs::path parent = current.parent_path();
  if (parent.empty()) return Fail(std::string("invalid chat folder path"));
  auto text = read_utf8(current / "conversation.md");
  if (!text) return Fail(text.error());
  auto t = parse_chat_markdown(*text);
  if (!t) return Fail(t.error());
  t->front.title = title;
  t->front.updated_at = core::ms_to_iso(core::now_ms());
  std::string rendered = render_chat_markdown(t->front, t->messages);
  auto name = chat_folder_name(title, chat_id, parent, current);
  if (!name) return Fail(name.error());
  fs::path target = current;
  if (*name != current.filename().string()) {
    target = parent / *name;
    if (fsx::exists(target)) return Fail(std::string("cannot rename chat folder: a folder with that name already exists"));
    if (auto r = fsx::rename(current, target); !r) return Fail(r.error());
    index_note(chats_dir(*root), chat_id, target, {parent});
  }
  return done(write_transcript(target / "conversation.md", rendered));
}

CommandResult set_category_path(const AppHandle& app, const std::string& raw_id,
                                const std::optional<std::vector<std::string>>& path, const std::optional<bool>& manual,
                                const std::optional<int32_t>& auto_turns) {
  std::string id(core::trim_unicode(raw_id));
  if (auto r = validate_chat_id(id); !r) return Fail(r.error());
  std::vector<std::string> names = path ? normalize_category_path(*path) : std::vector<std::string>{};
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  fs::path chats = chats_dir(*root);
  auto folder = resolve_chat_folder(chats, id);
  if (!folder) return Fail(folder.error());
  if (!*folder) return Fail(std::string(kChatNotFound));
  fs::path current = **folder;
  auto text = read_utf8(current / "conversation.md");
  if (!text) return Fail(text.error());
  auto t = parse_chat_markdown(*text);
  if (!t) return Fail(t.error());
  auto& f = t->front;
  if (names.empty()) {
    f.category_path.reset();
  } else {
    f.category_path = names;
  }
  bool is_manual = manual.value_or(false);
  if (is_manual) {
    f.category_path_manual = true;
  } else {
    f.category_path_manual.reset();
  }
  if (!is_manual && auto_turns && *auto_turns > 0) {
    f.category_auto_at_user_turns = *auto_turns;
  } else {
    f.category_auto_at_user_turns.reset();
  }
  std::string rendered = render_chat_markdown(f, t->messages);

  std::string folder_name = current.filename().string();
  if (!core::is_valid_utf8(folder_name)) return Fail(std::string("invalid conversation folder"));
  fs::path target = chats;
  for (const auto& n : names) target /= title_slug_for_folder(n);
  target /= folder_name;
  if (paths_equal_or_same_file(target, current)) return done(write_transcript(current / "conversation.md", rendered));
  if (fsx::exists(target)) return Fail(std::string("target conversation folder already exists"));
  if (auto r = core::create_dir_all(target.parent_path()); !r) return Fail(r.error());
  if (auto r = fsx::rename(current, target); !r) return Fail(r.error());
  prune_empty_category_ancestors(current.parent_path(), chats);
  index_note(chats, id, target, {current.parent_path(), target.parent_path()});
  return done(write_transcript(target / "conversation.md", rendered));
}

// Reads a per-chat setting: `absent` when the chat is not found.
template <class F>
CommandResult read_setting(const AppHandle& app, const std::string& id, Json absent, F pick) {
  auto chat = open_chat(app, id);
  if (!chat) return Fail(chat.error());
  if (!*chat) return absent;
  return pick((*chat)->transcript.front);
}

template <class F>
CommandResult change_setting(const AppHandle& app, const std::string& id, F change) {
  VELMORA_TRY(chat, open_existing_chat(app, id));
  change(chat.transcript.front);
  return done(save(chat));
}

CommandResult get_scheduled_state(const AppHandle& app, const std::string& raw_id) {
  std::string id(core::trim_unicode(raw_id));
  if (id.empty()) return Fail(std::string(kMissingChatId));
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  auto path = scheduled_state_path(*root, id);
  if (!path) return Fail(path.error());
  if (!*path || !fsx::exists(**path)) return default_scheduled_state_json();
  auto text = read_utf8(**path);
  if (!text) return Fail(text.error());
  return *text;
}

CommandResult set_scheduled_state(const AppHandle& app, const std::string& raw_id, const std::string& state) {
  std::string id(core::trim_unicode(raw_id));
  if (id.empty()) return Fail(std::string(kMissingChatId));
  auto root = require_data_root(app);
  if (!root) return Fail(root.error());
  auto path = scheduled_state_path(*root, id);
  if (!path) return Fail(path.error());
  if (!*path) return Fail(std::string(kNoFolderForId));
  return done(core::atomic_write(**path, state));
}

}  // namespace

namespace {

// The list's records as the reply's JSON; thousands of them are written on a few threads.
void add_records(Json& chats, const std::vector<ChatSummary>& list) {
  auto& out = *chats.get_ptr<Json::array_t*>();
  out.resize(list.size());
  store_detail::share_among_threads(list.size(), 8, 256, [&](size_t i) { out[i] = list[i].to_json(); });
}

}  // namespace

// Without `listToken` the list itself. With it (the token of the list the page holds, or
// empty), {"listToken", "unchanged": true} when nothing changed since that listing, else
// {"listToken", "chats": the list}.
CommandResult list_chat_summaries(const AppHandle& app, const std::optional<std::string>& known) {
  auto root = configured_data_root(app);
  if (!root) return Fail(root.error());
  Json chats = Json::array();
  std::string token;
  if (*root && !known) {
    sweep_leftover_temporaries_once(chats_dir(**root));
    auto list = list_summaries_from_chats_dir(chats_dir(**root));
    if (!list) return Fail(list.error());
    add_records(chats, *list);
  } else if (*root) {
    sweep_leftover_temporaries_once(chats_dir(**root));
    auto list = list_chats_since(chats_dir(**root), *known);
    if (!list) return Fail(list.error());
    if (list->unchanged) return Json{{"listToken", list->token}, {"unchanged", true}};
    token = std::move(list->token);
    add_records(chats, list->chats);
  }
  if (!known) return chats;
  return Json{{"listToken", token}, {"chats", std::move(chats)}};
}

namespace {

// desktop_get_chat_messages, as JSON text or (`tape`) as a tape. Optional: the last `tail`
// messages, or the piece [start, end) of the chat read by `version` (each answered as
// {total, version, messages}); without them, the whole list.
TextResult read_chat_messages(Call& call, bool tape) {
  VELMORA_TRY(id, call.arg<std::string>("chatId"));
  VELMORA_TRY(tail, call.arg<std::optional<int64_t>>("tail"));
  VELMORA_TRY(version, call.arg<std::optional<std::string>>("version"));
  const auto answer = tape ? as_tape : as_text;
  if (tail) return answer(messages_tail(call.app(), id, *tail));
  if (version) {
    VELMORA_TRY(start, call.arg<int64_t>("start"));
    VELMORA_TRY(end, call.arg<int64_t>("end"));
    return answer(messages_range(id, *version, start, end));
  }
  return tape ? messages_tape(call, id) : messages_text(call.app(), id);
}

// The read in its place in the chat's line. A queued command: the page's next request is read
// after its reply, so the place taken here still comes after every request sent before it.
TextResult get_chat_messages(Call& call, bool tape) {
  auto id = call.arg<std::optional<std::string>>("chatId");
  if (!id) return read_chat_messages(call, tape);
  return in_turn(reserve_turn(id->value_or("")), [&] { return read_chat_messages(call, tape); });
}

// Registers a command on the chat named by the argument `id_key` that runs off the main thread in
// its place in the chat's line (chat_writes.hpp), taken where the request is read.
void add_chat_command(CommandTable& table, std::string name, std::string id_key, CommandHandler body) {
  table.add_ordered(std::move(name), [id_key = std::move(id_key), body = std::move(body)](Call& call) {
    auto id = call.arg<std::optional<std::string>>(id_key);
    // Arguments that do not name a chat fail as the command reads them, before any write.
    if (!id) return std::function<CommandResult()>([&call, body] { return body(call); });
    auto turn = reserve_turn(id->value_or(""));
    return std::function<CommandResult()>([&call, body, turn] { return in_turn(turn, [&] { return body(call); }); });
  });
}

}  // namespace

// Every command on one chat runs off the main thread in its place in the chat's line
// (chat_writes.hpp): a rewrite of a long chat's transcript takes hundreds of milliseconds, and
// neither the window nor the page's next request waits for it.
void register_commands(CommandTable& table) {
  // Queued: with thousands of chats the listing takes a few hundred milliseconds; the window goes
  // on running meanwhile and the next request still waits for this reply.
  table.add("desktop_list_chat_summaries", CommandMode::Queued, [](Call& call) -> CommandResult {
    VELMORA_TRY(known, call.arg<std::optional<std::string>>("listToken"));
    return list_chat_summaries(call.app(), known);
  });
  // A new chat without a preferred id takes its place in a line of its own.
  add_chat_command(table, "desktop_create_chat", "preferredChatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(preferred, call.arg<std::optional<std::string>>("preferredChatId"));
    return create_chat(call.app(), preferred);
  });
  add_chat_command(table, "desktop_delete_chat", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    return delete_chat(call.app(), id);
  });
  // Queued: a long chat is megabytes to read and answer; the window goes on running meanwhile
  // and the next request still waits for this reply (and so comes after it in the chat's line).
  table.add_text(
      "desktop_get_chat_messages", CommandMode::Queued, [](Call& call) { return get_chat_messages(call, false); },
      [](Call& call) { return get_chat_messages(call, true); });
  add_chat_command(table, "desktop_add_chat_message", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(id, call.arg<std::optional<std::string>>("id"));
    VELMORA_TRY(role, call.arg<std::string>("role"));
    VELMORA_TRY(content, call.arg<std::string>("content"));
    VELMORA_TRY(timestamp, call.arg<int64_t>("timestamp"));
    return add_message(call.app(), chat_id, id, role, content, timestamp);
  });
  // Async, in request order: a long chat's rewrite runs off the main thread, in turn with the
  // chat's other writes (chat_writes.hpp); the store's other commands on that chat wait for it.
  // `content` is the message's whole text, or with `at` and `digest` what follows the text that
  // the message's earlier updates stored (streamed_text.hpp); `tail` is stored after the text
  // (the notice a reply carries until its last write) and is not part of it.
  table.add_ordered("desktop_update_chat_message", [](Call& call) -> std::function<CommandResult()> {
    auto chat_id = call.arg<std::string>("chatId");
    auto message_id = call.arg<std::string>("messageId");
    auto content = call.arg<std::string>("content");
    auto tail = call.arg<std::optional<std::string>>("tail");
    auto at = call.arg<std::optional<int64_t>>("at");
    auto digest = call.arg<std::optional<std::string>>("digest");
    for (const auto* bad : {&chat_id, &message_id, &content})
      if (!*bad) return [failed = bad->error()]() -> CommandResult { return Fail(failed); };
    if (!tail) return [failed = tail.error()]() -> CommandResult { return Fail(failed); };
    if (!at) return [failed = at.error()]() -> CommandResult { return Fail(failed); };
    if (!digest) return [failed = digest.error()]() -> CommandResult { return Fail(failed); };
    auto text = text_after_update(*chat_id, *message_id, std::move(*content), *at, *digest);
    if (!text) return [failed = text.error()]() -> CommandResult { return Fail(failed); };
    if (*tail) *text += **tail;
    auto turn = reserve_write(*chat_id, {*message_id, std::move(*text)});
    return [&app = call.app(), id = std::move(*chat_id), turn = std::move(turn)]() -> CommandResult {
      return done(take_turn(turn, [&](const std::vector<MessageEdit>& edits) { return apply_edits(app, id, edits); }));
    };
  });
  add_chat_command(table, "desktop_delete_message_range", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(from, call.arg<std::string>("fromMessageId"));
    VELMORA_TRY(to, call.arg<std::string>("toMessageId"));
    return delete_range(call.app(), chat_id, from, to);
  });
  add_chat_command(table, "desktop_delete_messages_from", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(from, call.arg<std::string>("fromMessageId"));
    return delete_range(call.app(), chat_id, from, from);
  });
  add_chat_command(table, "desktop_touch_chat_meta", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(title, call.arg<std::string>("title"));
    return touch_meta(call.app(), chat_id, title);
  });
  add_chat_command(table, "desktop_set_chat_category_path", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(chat_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(path, call.arg<std::optional<std::vector<std::string>>>("path"));
    VELMORA_TRY(manual, call.arg<std::optional<bool>>("manual"));
    VELMORA_TRY(turns, call.arg<std::optional<int32_t>>("categoryAutoAtUserTurns"));
    return set_category_path(call.app(), chat_id, path, manual, turns);
  });

  add_chat_command(table, "desktop_get_chat_search_enabled", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    return read_setting(call.app(), id, true, [](const ChatFrontmatter& f) -> CommandResult {
      return f.search_enabled.value_or(true);
    });
  });
  add_chat_command(table, "desktop_set_chat_search_enabled", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    VELMORA_TRY(enabled, call.arg<bool>("enabled"));
    return change_setting(call.app(), id, [&](ChatFrontmatter& f) {
      if (enabled) {
        f.search_enabled.reset();
      } else {
        f.search_enabled = false;
      }
    });
  });
  add_chat_command(table, "desktop_get_chat_search_experience", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    return read_setting(call.app(), id, nullptr, [](const ChatFrontmatter& f) -> CommandResult {
      if (!f.search_experience) return nullptr;
      return *f.search_experience;
    });
  });
  add_chat_command(table, "desktop_set_chat_search_experience", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    VELMORA_TRY(value, call.arg<std::optional<std::string>>("value"));
    std::optional<std::string> pin;
    if (value) {
      std::string v = core::ascii_lower(core::trim_unicode(*value));
      if (v == "fast") v = "expert";
      if (!v.empty() && v != "expert" && v != "research")
        return Fail(std::string("search experience must be \"expert\", \"research\", or null"));
      if (!v.empty()) pin = v;
    }
    return change_setting(call.app(), id, [&](ChatFrontmatter& f) { f.search_experience = pin; });
  });
  add_chat_command(table, "desktop_set_chat_schedule_hub", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(raw_id, call.arg<std::string>("chatId"));
    VELMORA_TRY(hub, call.arg<bool>("hub"));
    std::string id(core::trim_unicode(raw_id));
    if (auto r = validate_chat_id(id); !r) return Fail(r.error());
    return change_setting(call.app(), id, [&](ChatFrontmatter& f) {
      if (hub) {
        f.schedule_hub = true;
      } else {
        f.schedule_hub.reset();
      }
    });
  });
  add_chat_command(table, "desktop_get_conversation_scheduled_state", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    return get_scheduled_state(call.app(), id);
  });
  add_chat_command(table, "desktop_set_conversation_scheduled_state", "chatId", [](Call& call) -> CommandResult {
    VELMORA_TRY(id, call.arg<std::string>("chatId"));
    VELMORA_TRY(state, call.arg<std::string>("stateJson"));
    return set_scheduled_state(call.app(), id, state);
  });
}

}  // namespace velmora::markdown_chat
