/*
 * Writes a conversation as Markdown with YAML front matter and one fenced block per message, and
 * reads such text back. Every reading path first goes through split_transcript, which separates
 * the front matter from the body; those that need messages then run scan_messages, which hands
 * each one to a callback as views. The callback decides what is kept: owned copies, a list of
 * views, or just the latest message. Views stay valid only while the text, or the normalised copy
 * in the storage string, is left unchanged. View lists can then be appended as JSON or as a binary
 * tape.
 */
#include "markdown_chat/transcript.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>

#include "value_tape.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/large_pages.hpp"
#include "velmora/core/json_dump.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/spare_buffer.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace {

constexpr std::string_view kHeader =
    "# Velmora conversation\n\nEach message uses `## role \xc2\xb7 message-id \xc2\xb7 ISO-8601`, then a tilde "
    "fence with the raw text.\n\n";
constexpr std::string_view kDot = " \xc2\xb7 ";

// The first "\n" + fence + "\n" at or after `from`, found by its tildes (rare in text) rather
// than its line feeds (on every line).
size_t find_fence_line(std::string_view text, size_t from, std::string_view fence) {
  // The search starts one past `from`, so text[t - 1] below is in range and a line feed standing
  // at `from` itself can still open the match.
  size_t pos = from + 1;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '~', text.size() - pos);
    if (!hit) return std::string_view::npos;
    size_t t = size_t(static_cast<const char*>(hit) - text.data());
    size_t run = t;
    while (run < text.size() && text[run] == '~') ++run;
    // The run must have exactly the fence's length: with a fence of three, a line of four tildes
    // is content. A run that reaches the end of the text does not match either; scan_messages
    // handles that case itself.
    if (text[t - 1] == '\n' && run - t == fence.size() && run < text.size() && text[run] == '\n') return t - 1;
    pos = run + 1;
  }
  return std::string_view::npos;
}

// Whether `text` holds a run of at least three tildes.
bool has_tilde_run(std::string_view text) {
  size_t pos = 0;
  while (pos + 3 <= text.size()) {
    const void* hit = std::memchr(text.data() + pos, '~', text.size() - pos);
    if (!hit) return false;
    size_t t = size_t(static_cast<const char*>(hit) - text.data());
    if (t + 3 <= text.size() && text[t + 1] == '~' && text[t + 2] == '~') return true;
    pos = t + 1;
  }
  return false;
}

bool is_hex_or_dash(char c) { return core::is_hex_digit(c) || c == '-'; }

}  // namespace

// Picks the shortest tilde fence, three or more, that the reader cannot mistake for part of the
// content. For "a\n~~~\nb" three tildes are refused because they stand alone on a line, and four
// are returned.
std::string choose_fence(std::string_view content) {
  // Without three tildes in a row anywhere, no rule can refuse the shortest fence.
  if (!has_tilde_run(content)) return "~~~";
  std::string_view lead_trimmed = core::trim_unicode_start(content);
  std::string candidate = "~~";
  // Lengths past 40 are only needed by contents made to defeat every shorter fence; a longer
  // fence always exists because the content is finite.
  for (;;) {
    candidate += '~';
    std::string inner = "\n" + candidate + "\n";
    if (content.find(inner) != std::string_view::npos) continue;
    // The renderer puts a line feed after the content, so a last line equal to the fence would
    // close the message early.
    if (content.ends_with("\n" + candidate)) continue;
    // The content follows the opening fence's line feed directly, so a first line of tildes could
    // close the message at once. Testing only the prefix also refuses longer runs: content that
    // begins with four tildes gets a fence of five.
    if (lead_trimmed.starts_with(candidate)) continue;
    return candidate;
  }
}

// Role and id are written as given. A heading whose values fail is_readable_role or
// is_readable_message_id is not recognised by scan_messages, so that message would not come back.
std::string render_chat_markdown(const ChatFrontmatter& front, const std::vector<ChatMessage>& messages) {
  size_t estimate = 1024;
  // The 64 bytes stand for the heading's marks, the time and two short fences. This is only a
  // reservation; a long fence just makes the string grow.
  for (const auto& m : messages) estimate += m.content.size() + m.role.size() + m.id.size() + 64;
  std::string out;
  out.reserve(estimate);
  out += "---\n";
  out += render_frontmatter_yaml(front);
  out += "---\n\n";
  out += kHeader;
  for (const auto& m : messages) {
    std::string fence = choose_fence(m.content);
    out += "## ";
    out += m.role;
    out += kDot;
    out += m.id;
    out += kDot;
    out += core::ms_to_iso(m.timestamp);
    out += "\n\n";
    out += fence;
    out += '\n';
    out += m.content;
    out += '\n';
    out += fence;
    out += "\n\n";
  }
  return out;
}

bool is_readable_role(std::string_view role) { return role == "user" || role == "assistant" || role == "system"; }

// Accepts exactly what scan_messages accepts as an id. The places of the hyphens are not checked,
// so this is looser than a UUID test.
bool is_readable_message_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id)
    if (!is_hex_or_dash(c)) return false;
  return true;
}

// The sort is stable, so messages with equal timestamps keep the order they had in the list.
void sort_messages(std::vector<ChatMessage>& messages) {
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; });
}

nlohmann::ordered_json ChatMessage::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["role"] = role;
  j["content"] = content;
  j["timestamp"] = timestamp;
  return j;
}

namespace {

// Both views point into the caller's text or into `storage`, so whichever is used must outlive
// them.
struct Parts {
  std::string_view yaml;
  std::string_view body;
};

// Front matter and body of a transcript; `storage` keeps a normalised copy alive.
std::expected<Parts, std::string> split_transcript(std::string_view text, std::string& storage) {
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  // A file saved with CRLF line ends throughout (its first line tells) is read as if it had
  // LF line ends; otherwise its messages could never be closed and would all be lost.
  if (text.starts_with("---\r\n")) {
    storage.clear();
    storage.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // Only a carriage return directly before a line feed is dropped: "a\r\nb\rc" becomes
      // "a\nb\rc".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      storage += text[i];
    }
    text = storage;
  }
  if (!text.starts_with("---\n")) return std::unexpected(std::string("missing YAML frontmatter"));
  std::string_view rest = text.substr(4);
  // The match needs a line feed before the dashes, so in "---\n---\n" the second line does not
  // count as the close of an empty front matter.
  size_t close = rest.find("\n---\n");
  // Covers a file whose first line ends in LF but whose closing line ends in CRLF, which the
  // normalising above leaves alone.
  if (close == std::string_view::npos) close = rest.find("\n---\r\n");
  if (close == std::string_view::npos) return std::unexpected(std::string("missing closing frontmatter ---"));
  // Five bytes skip "\n---\n". After the CRLF form, which is six bytes long, one line feed is left
  // over and goes with the leading white space.
  return Parts{rest.substr(0, close), core::trim_unicode_start(rest.substr(close + 5))};
}

}  // namespace

// Stops after the front matter, so a damaged message further down does not make this fail.
std::expected<ChatFrontmatter, std::string> read_chat_frontmatter(std::string_view text) {
  std::string storage;
  auto parts = split_transcript(text, storage);
  if (!parts) return std::unexpected(parts.error());
  return parse_frontmatter_yaml(parts->yaml);
}

// Lines that do not form a full heading are skipped silently, but once a heading matches, a bad
// fence or time ends the scan with an error. Messages before that point have already been passed
// to the callback, so callers must drop what they gathered. The id and content views point into
// `body`; the role view points to a string literal.
std::expected<void, std::string> scan_messages(std::string_view body,
                                               const std::function<void(const MessageView&)>& on_message) {
  size_t line_start = 0;
  while (line_start < body.size()) {
    size_t line_end = body.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = body.size();
    std::string_view line = body.substr(line_start, line_end - line_start);
    size_t next_line = line_end + 1;

    // "## <role> · <36 hex digits or hyphens> · <time>"
    std::string_view role;
    if (line.starts_with("## ")) {
      for (std::string_view r : {"user", "assistant", "system"}) {
        // The second substr is reached only when the role matched, which keeps its offset within
        // the line.
        if (line.substr(3).starts_with(r) && line.substr(3 + r.size()).starts_with(kDot)) {
          role = r;
          break;
        }
      }
    }
    if (role.empty()) {
      line_start = next_line;
      continue;
    }
    std::string_view after_role = line.substr(3 + role.size() + kDot.size());
    // The length is tested first so that both substr calls stay in range: 36 bytes of id, 4 of
    // separator and at least 1 of time make 41.
    if (after_role.size() < 36 + kDot.size() + 1 || !is_readable_message_id(after_role.substr(0, 36)) ||
        !after_role.substr(36).starts_with(kDot)) {
      line_start = next_line;
      continue;
    }
    std::string_view id = after_role.substr(0, 36);
    std::string_view time_text = after_role.substr(36 + kDot.size());

    // The fence line follows after any blank lines.
    size_t p = line_end;
    while (p < body.size() && (body[p] == '\r' || body[p] == '\n')) ++p;
    if (p == body.size()) return std::unexpected(std::string("expected fence after heading"));
    size_t fence_end = body.find('\n', p);
    std::string_view fence = body.substr(p, (fence_end == std::string_view::npos ? body.size() : fence_end) - p);
    if (fence.ends_with('\r')) fence.remove_suffix(1);
    if (fence.size() < 3 || fence.find_first_not_of('~') != std::string_view::npos)
      return std::unexpected(std::string("invalid message fence"));
    if (fence_end == std::string_view::npos) return std::unexpected(std::string("unclosed message fence"));
    // Searching from the opening fence's own line feed lets it serve as the one before the closing
    // fence, so "~~~\n~~~\n" reads as an empty message.
    size_t closed = find_fence_line(body, fence_end, fence);
    // Skips the line feed, the fence and its line feed: with `closed` at 20 and three tildes,
    // reading resumes at 25. When nothing was found the sum is meaningless, and the branch below
    // replaces it or returns.
    size_t resume = closed + fence.size() + 2;
    if (closed == std::string_view::npos) {
      // A closing fence on the file's last line, its line feed dropped by an editor.
      std::string tail = "\n" + std::string(fence);
      if (body.size() >= fence_end + tail.size() && body.ends_with(tail)) {
        closed = body.size() - tail.size();
        resume = body.size();
      } else {
        return std::unexpected(std::string("unclosed message fence"));
      }
    }
    // The slice begins with the opening line's line feed, which trimming removes. White space at
    // either end of a message is therefore not kept across writing and reading.
    std::string_view content = core::trim_unicode(body.substr(fence_end, closed - fence_end));

    auto ms = core::parse_iso_ms(time_text);
    if (!ms) return std::unexpected(ms.error());
    on_message(MessageView{id, role, content, *ms});
    // Go on after the closing fence, so that nothing inside a message is read as a heading.
    line_start = resume;
  }
  return {};
}

// Copies each message into strings of its own, because the views may point into the local
// `storage`, which is gone on return.
std::expected<Transcript, std::string> parse_chat_markdown(std::string_view input) {
  std::string storage;
  auto parts = split_transcript(input, storage);
  if (!parts) return std::unexpected(parts.error());
  auto front = parse_frontmatter_yaml(parts->yaml);
  if (!front) return std::unexpected(front.error());
  Transcript t{std::move(*front), {}};
  auto scanned = scan_messages(parts->body, [&](const MessageView& m) {
    t.messages.push_back(ChatMessage{std::string(m.id), std::string(m.role), std::string(m.content), m.timestamp});
  });
  if (!scanned) return std::unexpected(scanned.error());
  sort_messages(t.messages);
  return t;
}

// The buffer of `text` leaves the object here, so message views into it must not be used
// afterwards.
TranscriptText::~TranscriptText() { core::keep_spare_buffer(std::move(text)); }

// The messages are left as views into t.text or t.storage, so neither may be changed while they
// are in use.
std::expected<void, std::string> parse_chat_text(TranscriptText& t) {
  auto parts = split_transcript(t.text, t.storage);
  if (!parts) return std::unexpected(parts.error());
  auto front = parse_frontmatter_yaml(parts->yaml);
  if (!front) return std::unexpected(front.error());
  t.front = std::move(*front);
  t.messages.clear();
  auto scanned = scan_messages(parts->body, [&](const MessageView& m) { t.messages.push_back(m); });
  if (!scanned) {
    // Drops the messages gathered before the error, so a failed scan leaves no partial list.
    t.messages.clear();
    return std::unexpected(scanned.error());
  }
  auto by_time = [](const MessageView& a, const MessageView& b) { return a.timestamp < b.timestamp; };
  // A transcript already in time order skips the sort; equal timestamps count as ordered.
  if (!std::is_sorted(t.messages.begin(), t.messages.end(), by_time))
    std::stable_sort(t.messages.begin(), t.messages.end(), by_time);
  return {};
}

void append_messages_json(std::string& out, const std::vector<MessageView>& messages) {
  // The page holds the reply as one string; when its non-ASCII characters written as escapes
  // make that smaller, they are written so here, rather than rewriting megabytes afterwards.
  core::Utf8Counts counts{2, 0, 0};
  for (const auto& m : messages) {
    const core::Utf8Counts c = core::count_utf8(m.content);
    counts.ascii += c.ascii + m.id.size() + m.role.size() + 48;
    counts.bmp += c.bmp;
    counts.astral += c.astral;
  }
  const bool ascii = core::escapes_are_smaller(counts);
  // An escaped character takes 6 bytes, or 12 as a surrogate pair; unescaped, one in the basic
  // plane takes at most 3. A hundred such characters thus count as 600 or 300 bytes. The reserve
  // below adds a sixteenth and 64 bytes for what the estimate misses.
  const size_t estimate = counts.ascii + (ascii ? 6 : 3) * counts.bmp + 12 * counts.astral;
  out.reserve(out.size() + estimate + estimate / 16 + 64);
  const core::JsonEscapes kScript{.line_separators = true, .non_ascii = ascii};
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    const MessageView& m = messages[i];
    out += i ? ",{\"id\":" : "{\"id\":";
    core::append_json_string(out, m.id, kScript);
    out += ",\"role\":";
    core::append_json_string(out, m.role, kScript);
    out += ",\"content\":";
    core::append_json_string(out, m.content, kScript);
    out += ",\"timestamp\":";
    // A 64-bit integer needs at most 20 characters with its sign, so to_chars has room and its
    // error code is not checked.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, m.timestamp).ptr;
    out.append(digits, end);
    out += '}';
  }
  out += ']';
}

// Returns the tape as pieces to be joined in order, so that large contents are not copied. The
// pieces point into `glue`, `opening` and the messages' contents; all must outlive them, and
// `glue` must not be changed meanwhile. Bytes already in `glue` are kept but are not part of the
// pieces.
std::vector<std::string_view> messages_tape_pieces(std::string& glue, const std::vector<MessageView>& messages,
                                                   std::string_view opening) {
  namespace tape = page::tape;
  const size_t start = glue.size();
  // The glue's size exactly: each message's object, its four keys, the heads of its strings, its
  // id and role, and its number (a long list's glue is megabytes; grown, it would be copied).
  constexpr std::string_view kKeys[] = {"id", "role", "content", "timestamp"};
  size_t size = 5;
  // With a 36-byte id and the role "user" this gives 69 bytes, and the keys add 38, so each such
  // message takes 107.
  for (const MessageView& m : messages) size += 5 + 3 * 5 + 9 + m.id.size() + m.role.size();
  for (auto key : kKeys) size += messages.size() * (4 + key.size());
  glue.reserve(start + size);
  tape::put_array(glue, static_cast<uint32_t>(messages.size()));
  // Where each content goes between the glue's bytes.
  std::vector<size_t> cuts;
  cuts.reserve(messages.size());
  for (const MessageView& m : messages) {
    tape::put_object(glue, 4);
    tape::put_key(glue, kKeys[0]);
    tape::put_string(glue, m.id);
    tape::put_key(glue, kKeys[1]);
    tape::put_string(glue, m.role);
    tape::put_key(glue, kKeys[2]);
    // Writes only the content's tag and length; its bytes are supplied by a separate piece at the
    // cut. The length is 32 bits wide, so a content must stay below 4 GiB.
    glue += tape::kString;
    tape::put_u32(glue, static_cast<uint32_t>(m.content.size()));
    cuts.push_back(glue.size());
    tape::put_key(glue, kKeys[3]);
    tape::put_number(glue, static_cast<double>(m.timestamp));
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * messages.size() + 2);
  if (!opening.empty()) pieces.push_back(opening);
  // Taken only after the last write, since a growing string could move its buffer and leave
  // earlier views dangling.
  const std::string_view all(glue);
  size_t from = start;
  for (size_t i = 0; i < messages.size(); ++i) {
    // With an empty glue and two messages of the size above, the cuts are 90 and 197: the pieces
    // are bytes 0 to 90, the first content, 90 to 197, the second content, and 197 to 219.
    pieces.push_back(all.substr(from, cuts[i] - from));
    pieces.push_back(messages[i].content);
    from = cuts[i];
  }
  // The rest holds the last message's timestamp, or just the array head when there are no
  // messages.
  pieces.push_back(all.substr(from));
  return pieces;
}

void append_messages_tape(std::string& out, const std::vector<MessageView>& messages) {
  std::string glue;
  const auto pieces = messages_tape_pieces(glue, messages);
  size_t size = 0;
  for (auto p : pieces) size += p.size();
  out.reserve(out.size() + size);
  // Comes after the reserve, which settles where the buffer lies, and before the appends that fill
  // it.
  core::advise_large_pages(out.data(), out.capacity());
  for (auto p : pieces) out.append(p);
}

// Finds the newest message in one pass, without a list or a sort. The result's message is a view,
// so `text` and `storage` must outlive it; it stays empty when no message is accepted.
std::expected<TranscriptHead, std::string> read_chat_head(std::string_view text, std::string& storage,
                                                          const std::function<bool(const MessageView&)>& counts) {
  auto parts = split_transcript(text, storage);
  if (!parts) return std::unexpected(parts.error());
  auto front = parse_frontmatter_yaml(parts->yaml);
  if (!front) return std::unexpected(front.error());
  TranscriptHead head{std::move(*front), std::nullopt};
  // The latest message; of equal times the one that stands last, as after a stable sort.
  auto scanned = scan_messages(parts->body, [&](const MessageView& m) {
    // Older messages are dropped before `counts` is asked. With times 5, 9, 9, 7, all accepted,
    // the third message wins.
    if (head.last_message && m.timestamp < head.last_message->timestamp) return;
    // An empty `counts` accepts every message; a refused one leaves the earlier choice in place.
    if (!counts || counts(m)) head.last_message = m;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return head;
}

}  // namespace velmora::markdown_chat
