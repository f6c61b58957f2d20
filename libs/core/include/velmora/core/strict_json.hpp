#pragma once
// A strict JSON record reader whose messages are the ones our stored files and the interface
// have always produced, each followed by the place it points at:
//   missing field `chatDataRoot` at line 1 column 2
//   duplicate field `chatDataRoot` at line 3 column 16
//   invalid type: integer `5`, expected a string at line 1 column 17
//   trailing characters at line 2 column 1
//   EOF while parsing a value at line 1 column 0
// Lines count from 1, columns are bytes since the last line feed (0 = before the first byte).
//
// Records are read field by field: an object whose keys are matched against the record's
// fields (unknown keys are skipped after a full syntax check, a repeated field is an error), or
// a sequence holding the fields in declaration order.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::core {

class StrictJsonReader {
 public:
  // `text` must be valid UTF-8 and outlive the reader.
  explicit StrictJsonReader(std::string_view text) : s_(text) {}

  struct Field {
    std::string_view name;
    bool required = true;
  };
  // Called once per field present, with the field's index; reads the field's value.
  using FieldReader = std::function<std::expected<void, std::string>(size_t index, StrictJsonReader&)>;

  // The literal null when `optional` reading meets it: returns true (nothing else to read).
  // Otherwise leaves the value in place and returns false.
  std::expected<bool, std::string> read_null_for_option();

  // Reads one record named `record_name` ("struct StorageConfig").
  std::expected<void, std::string> read_record(std::string_view record_name, std::span<const Field> fields,
                                               const FieldReader& read_field);

  // Reads a string value; anything else is "invalid type: ..., expected a string".
  std::expected<std::string, std::string> read_string();

  // Only white space may follow the value.
  std::expected<void, std::string> end();

  // Reads a whole text as an optional record: null gives false, a record gives true.
  static std::expected<bool, std::string> read_optional_record(std::string_view text, std::string_view record_name,
                                                               std::span<const Field> fields,
                                                               const FieldReader& read_field);

 private:
  struct Error {
    std::string message;
    bool placed = false;
  };
  using Result = std::expected<void, Error>;

  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  std::optional<unsigned char> skip_ws();
  std::string place(size_t index) const;
  Error error_here(std::string_view code) const { return {std::string(code) + place(i_), true}; }
  Error error_peek(std::string_view code) const {
    return {std::string(code) + place(std::min(s_.size(), i_ + 1)), true};
  }
  Error fix(Error e) const {
    if (!e.placed) e = {e.message + place(i_), true};
    return e;
  }
  static std::unexpected<std::string> out(Error e) { return std::unexpected(std::move(e.message)); }

  Result parse_ident(std::string_view rest);
  // After the opening quote; `ignore` skips a value nobody reads (lone surrogates pass).
  std::expected<std::string, Error> parse_str(bool ignore = false);
  Result parse_escape(std::string& out, bool ignore);
  std::expected<std::string, Error> invalid_type_here(std::string_view expected);
  std::expected<std::string, Error> number_description();
  Result ignore_value();
  Result ignore_number();
  Result end_map();
  Result end_seq();

  std::string_view s_;
  size_t i_ = 0;
};

// The text of a Rust-style debug string: "a\"b\n" for a"b<LF>, as invalid-type messages show it.
std::string debug_quoted(std::string_view s);
// A float as the messages print it: shortest round-trip digits, no exponent, ".0" added to a
// whole number; "NaN", "inf", "-inf".
std::string debug_float(double v);

}  // namespace velmora::core
