#pragma once
// The YAML front matter of our Markdown files (transcripts and skill files): one writer and one
// reader for both.
//
// Writing: the styles a standard YAML 1.2 emitter picks on its own. A text is plain where a
// plain scalar reads back as that text; single-quoted (an inner quote doubled) when it would
// read as something else ("true", "12", "~", "") or a plain scalar cannot hold it (an indicator
// at its start, ": " or " #" inside, spaces at either end); double-quoted with escapes when it
// holds control characters or other breaks; a text with line feeds is a literal block ("|-",
// "|", "|+", lines indented two spaces) unless a line ends in a space.
//
// Reading into records, with messages that name what was found and where:
//   missing field `createdAt` at line 1 column 1
//   duplicate field `chatId` at line 5 column 1
//   invalid type: sequence, expected struct ChatFrontmatter at line 1 column 1
//   title: invalid type: sequence, expected a string at line 2 column 8
//   categoryPath[1]: invalid type: map, expected a string at line 5 column 3
//   did not find expected key at line 3 column 1, while parsing a block mapping at line 1 column 1
// A place is shown (" at line L column C", both from 1) unless it is the very start of the
// text, except for a record's own faults (a missing or repeated field, a value that is no
// record: at the record, or at the repeated key), which always name their place; a value's
// path ("title: ", "categoryPath[1]: ") stands in front of its message.
//
// The text must hold exactly one document ("deserializing from YAML containing more than one
// document is not supported"). Plain scalars resolve as YAML 1.2 core types (null, booleans,
// integers, floats, strings); text fields take any scalar as its text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::core::yaml {

// ---- Writing ----

// A text as it follows "key: " or "- ". A block scalar ends with its kept line feeds, the
// other styles without one.
std::string scalar(std::string_view text);
// "key: <scalar>" ending with exactly one line feed after the value.
std::string entry(std::string_view key, std::string_view text);
// A block-sequence item "- <scalar>", ending the same way.
std::string item(std::string_view text);
// True when a plain scalar with this text would read back as something other than text
// (null, a boolean, an integer or a float), or would be taken for a number by some reader.
bool plain_reads_as_non_text(std::string_view text);

// ---- Reading ----


struct Mark {
  size_t index = 0, line = 0, column = 0;  // from 0
};

enum class EventKind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias, Void };
enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Event {
  EventKind kind;
  Mark mark;
  std::string value;  // scalar text
  Style style = Style::Plain;
  std::optional<std::string> tag;
  size_t target = 0;  // alias: index of the anchored event
};

class Error {
 public:
  static Error message(std::string text) { return Error(std::move(text), false); }
  static Error final_text(std::string text) { return Error(std::move(text), true); }
  // Attaches a place and a path unless the message has them already.
  Error fixed(const Mark& mark, const std::string& path) &&;
  // The same, with the place shown even at the very start of the text.
  Error placed(const Mark& mark, const std::string& path) &&;
  std::string text() const;

 private:
  Error(std::string t, bool final) : text_(std::move(t)), final_(final) {}
  std::string text_;
  bool final_;
  std::optional<Mark> mark_;
  bool always_placed_ = false;
  std::string path_;
};

template <class T>
using Result = std::expected<T, Error>;

class Document;

// Reads values from the events of one document, one after another.
class Reader {
 public:
  Result<std::string> read_string();
  Result<bool> read_bool();
  Result<int32_t> read_i32();
  Result<uint8_t> read_u8();
  Result<std::vector<std::string>> read_string_list();
  // Null (an empty plain scalar, "~", "null", "Null", "NULL") gives false and is consumed;
  // otherwise the value stays for the caller to read.
  Result<bool> read_present();
  // A value that may be null: null gives std::nullopt (consumed), anything else is read by
  // `read` (a member such as &Reader::read_string).
  template <class Read>
  auto read_optional(Read read)
      -> Result<std::optional<typename std::invoke_result_t<Read, Reader&>::value_type>> {
    auto present = read_present();
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::nullopt;
    auto v = std::invoke(read, *this);
    if (!v) return std::unexpected(v.error());
    return std::move(*v);
  }
  Result<void> skip();

  struct Field {
    std::string_view name;                 // also the name in messages
    std::vector<std::string_view> aliases;  // other accepted keys
    bool required = true;
  };
  // A mapping read as a record named `record_name` ("struct ChatFrontmatter"): unknown keys
  // skipped, a field met twice is "duplicate field", a missing required one "missing field".
  Result<void> read_record(std::string_view record_name, std::span<const Field> fields,
                           const std::function<Result<void>(size_t index, Reader&)>& read_field);

 private:
  friend Result<void> read_document(std::string_view, const std::function<Result<void>(Reader&)>&);
  Reader(const Document* doc, size_t* pos, size_t* jumps, std::string path)
      : doc_(doc), pos_(pos), jumps_(jumps), path_(std::move(path)) {}

  Result<std::string> read_text(std::string_view expected);
  // An integer within [min, max]; `type` names it in messages ("i32").
  Result<int64_t> read_integer(std::string_view type, int64_t min, int64_t max);
  Result<const Event*> peek() const;
  Result<const Event*> next();
  // The reader of an alias's target.
  Result<Reader> jump(const Event& alias, size_t* pos);
  // Reads the value an alias stands for with `read`, on a reader placed at its anchor; a failure
  // is marked at the alias.
  template <class Read>
  auto through_alias(const Event& alias, Read read) -> decltype(read(std::declval<Reader&>()));
  Error invalid_type(const Event& e, std::string_view expected) const;

  const Document* doc_;
  size_t* pos_;
  size_t* jumps_;
  std::string path_;  // "." at the top
};

// Puts a value read into `slot`, or passes the failure on: `return store(r.read_string(), title);`
template <class T, class Slot>
Result<void> store(Result<T> value, Slot& slot) {
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Loads the single document of `text` and hands a reader of it to `read`.
Result<void> read_document(std::string_view text, const std::function<Result<void>(Reader&)>& read);

}  // namespace velmora::core::yaml
