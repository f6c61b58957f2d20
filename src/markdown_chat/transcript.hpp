#pragma once
// `conversation.md`: YAML front matter, a fixed header, then one heading and one tilde-fenced
// block per message. Rendering is byte-exact; reading accepts what people and other tools
// write by hand.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::markdown_chat {

struct ChatFrontmatter {
  std::string chat_id;     // chatId
  std::string title;       // title
  std::string created_at;  // createdAt, as written
  std::string updated_at;  // updatedAt, as written
  std::optional<std::string> search_experience;
  std::optional<bool> search_enabled;
  std::optional<std::vector<std::string>> category_path;
  std::optional<bool> category_path_manual;
  std::optional<int32_t> category_auto_at_user_turns;
  std::optional<bool> schedule_hub;

  bool operator==(const ChatFrontmatter&) const = default;
};

// `ChatMessageDto`.
struct ChatMessage {
  std::string id;
  std::string role;
  std::string content;
  int64_t timestamp = 0;

  bool operator==(const ChatMessage&) const = default;
  nlohmann::ordered_json to_json() const;  // members in their documented order
};

struct Transcript {
  ChatFrontmatter front;
  std::vector<ChatMessage> messages;
};

// The YAML body of the front matter (keys in their fixed order, ending in "\n").
std::string render_frontmatter_yaml(const ChatFrontmatter& front);

// The fence for one message: the shortest run of tildes (3 or more) that the content cannot
// close or open early.
std::string choose_fence(std::string_view content);

std::string render_chat_markdown(const ChatFrontmatter& front, const std::vector<ChatMessage>& messages);

// Messages come back sorted by time (stable). Errors: "missing YAML frontmatter",
// "missing closing frontmatter ---", the YAML reader's texts, "expected fence after heading",
// "invalid message fence", "unclosed message fence", the time parser's texts.
std::expected<Transcript, std::string> parse_chat_markdown(std::string_view text);

// One message as the reader meets it in the text (content trimmed).
struct MessageView {
  std::string_view id, role, content;
  int64_t timestamp = 0;
};
// Reads the messages of a transcript's body (the text after the front matter) in file order,
// with the errors of parse_chat_markdown.
std::expected<void, std::string> scan_messages(std::string_view body,
                                               const std::function<void(const MessageView&)>& on_message);

// A transcript read in place: the messages are views into `text` (or into `storage`, its copy
// with LF line ends), nothing copied. Not movable, so that the views stay valid.
struct TranscriptText {
  std::string text;
  std::string storage;
  ChatFrontmatter front;
  std::vector<MessageView> messages;  // sorted by time (stable)

  TranscriptText() = default;
  TranscriptText(const TranscriptText&) = delete;
  TranscriptText& operator=(const TranscriptText&) = delete;
  // A long transcript's buffer is kept for the next long read (core::keep_spare_buffer).
  ~TranscriptText();
};
// Reads `t.text` as parse_chat_markdown reads a transcript, with its errors. The text must be
// valid UTF-8 (as every transcript the store reads is checked to be).
std::expected<void, std::string> parse_chat_text(TranscriptText& t);

// The messages as the JSON array the page receives (members in their documented order, the
// line separators U+2028 and U+2029 escaped as for a script, and every non-ASCII character
// written as an escape when that makes the text smaller for the page), appended to `out`.
void append_messages_json(std::string& out, const std::vector<MessageView>& messages);
// The same list as a value tape (value_tape.hpp): an array of {id, role, content, timestamp}.
void append_messages_tape(std::string& out, const std::vector<MessageView>& messages);
// The same tape in pieces, in order: what is not a message's content is appended to `glue`, the
// contents are pieces as they stand in the transcript, after `opening` when it is not empty. The
// pieces hold while the transcript does and `glue` is not changed again.
std::vector<std::string_view> messages_tape_pieces(std::string& glue, const std::vector<MessageView>& messages,
                                                   std::string_view opening = {});

// The front matter and the message that sorts last among those `counts` accepts (all when it is
// empty), read with the checks of parse_chat_markdown but without keeping the other messages.
// The view points into `text`, or into `storage` when the text had to be normalised (CRLF line ends).
struct TranscriptHead {
  ChatFrontmatter front;
  std::optional<MessageView> last_message;
};
std::expected<TranscriptHead, std::string> read_chat_head(std::string_view text, std::string& storage,
                                                          const std::function<bool(const MessageView&)>& counts = {});

// The front matter of a whole transcript text, without reading its messages.
std::expected<ChatFrontmatter, std::string> read_chat_frontmatter(std::string_view text);

// The front matter of plain one-line `key: value` entries (and `categoryPath` items) as the
// writer emits them, read without the YAML parser; nothing when the text holds anything else
// (other keys, quoting, comments, repeated or missing keys...), which the full reader then reads.
std::optional<ChatFrontmatter> read_simple_frontmatter(std::string_view yaml);
// The front matter read by the YAML parser alone.
std::expected<ChatFrontmatter, std::string> read_frontmatter_with_yaml_parser(std::string_view yaml);

// The front matter alone, read like parse_chat_markdown reads it.
std::expected<ChatFrontmatter, std::string> parse_frontmatter_yaml(std::string_view yaml);

// Whether a heading written for this role and id reads back as one.
bool is_readable_role(std::string_view role);
bool is_readable_message_id(std::string_view id);

// Stable sort by timestamp, ascending.
void sort_messages(std::vector<ChatMessage>& messages);

}  // namespace velmora::markdown_chat
