#pragma once
// The YAML front matter of our Markdown files: an emitter for text scalars with the styles a
// standard YAML 1.2 emitter picks automatically, and typed reading of a parsed front matter
// whose messages name what was found and where:
//   missing field `title` at line 1 column 1
//   title: invalid type: sequence, expected a string at line 2 column 8
//   velmora_skill_draft: invalid value: integer `300`, expected u8 at line 1 column 22
// Lines and columns count from 1.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace velmora::core::yaml {

// ---- Writing ----

// A text value as it follows "key: " or "- " in block style:
//   plain             hello world
//   single-quoted     'true', '12', '', ' lead', '#tag', 'a: b', 'it''s'  (when plain would
//                     not read back as the same text)
//   double-quoted     "tab\there"  (control characters, and multi-line texts a block cannot hold)
//   literal block     |-  / |  / |+  followed by the lines, each indented by `indent` + 2
//                     spaces ("|2-" when the text starts with a space or a line break)
// `indent` is the column of the key.
// A block scalar ends with its kept line feeds; the others end without one.
std::string text_scalar(std::string_view text, int indent = 0);

// One block-mapping entry "key: value" ending with exactly one line feed after the value,
// the key standing at column `indent`.
std::string text_entry(std::string_view key, std::string_view text, int indent = 0);

// True when a plain scalar with this text would read back as something other than text
// (null, a boolean, an integer or a float).
bool plain_reads_as_non_text(std::string_view text);

// ---- Reading ----

// Parses `text` as exactly one YAML document. An empty text is "EOF while parsing a value";
// a second document is refused; syntax errors carry the parser's message and position.
std::expected<YAML::Node, std::string> load_one_document(std::string_view text);

// Appends " at line L column C" for the node's position.
std::string at(std::string message, const YAML::Node& node);

// One mapping read as a record named `record_name` ("struct SkillDraftYaml").
class Record {
 public:
  // Fails when `node` is not a mapping ("invalid type: ..., expected struct X at ...") or a key
  // is not a scalar ("invalid type: ..., expected field identifier").
  static std::expected<Record, std::string> open(const YAML::Node& node, std::string_view record_name);

  // The value of a field (any of `names`, the first being the one messages use); std::nullopt
  // when absent. A field given twice fails with "duplicate field `name`".
  std::expected<std::optional<YAML::Node>, std::string> field(std::initializer_list<std::string_view> names) const;
  // Same, failing with "missing field `name`" when absent.
  std::expected<YAML::Node, std::string> required(std::initializer_list<std::string_view> names) const;

  // Reads the fields in the order the document holds them, calling `read(index, value)` for
  // each key that names a field (by its name or its alias); unknown keys are skipped, a field
  // met twice fails with "duplicate field `name`". The first failure ends the visit.
  struct Field {
    std::string_view name;
    std::string_view alias = {};
  };
  std::expected<void, std::string> visit(std::span<const Field> fields,
                                         const std::function<std::expected<void, std::string>(size_t, const YAML::Node&)>&
                                             read) const;
  // "missing field `name`" at the mapping.
  std::string missing(std::string_view name) const;

  // Typed values; `path` prefixes messages ("title: invalid type: ...").
  static std::expected<std::string, std::string> as_string(const YAML::Node& v, std::string_view path);
  static std::expected<std::optional<std::string>, std::string> as_optional_string(const YAML::Node& v,
                                                                                  std::string_view path);
  static std::expected<std::vector<std::string>, std::string> as_string_list(const YAML::Node& v,
                                                                            std::string_view path);
  static std::expected<uint8_t, std::string> as_u8(const YAML::Node& v, std::string_view path);

 private:
  YAML::Node map_;
};

}  // namespace velmora::core::yaml
