#pragma once
// Reading a record from JSON the way the interface's records have always been read: an object
// with named fields (unknown keys ignored, null for an optional field meaning absent) or an
// array of the values in field order. Texts:
//   invalid type: string "x", expected struct Name
//   invalid length 3, expected struct Name with 5 elements
//   missing field `name`
//   invalid type: integer `5`, expected a string
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/core/json_read.hpp"

namespace velmora::core {

template <class J>
class RecordReader {
 public:
  // `name` is the record's type name ("Envelope"); `fields` its keys in order.
  static std::expected<RecordReader, std::string> open(const J& value, std::string_view name,
                                                       std::initializer_list<std::string_view> fields) {
    RecordReader r(value, name, fields);
    if (value.is_object()) return r;
    if (value.is_array()) {
      if (value.size() != r.fields_.size())
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                               std::string(name) + " with " + std::to_string(r.fields_.size()) + " elements");
      return r;
    }
    return std::unexpected(json_type_error(value, "struct " + std::string(name)));
  }

  // The field's value; nullptr when the object has no such key.
  const J* raw(std::string_view key) const {
    if (value_.is_array()) {
      for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i] == key) return &value_[i];
      return nullptr;
    }
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  std::expected<std::string, std::string> string(std::string_view key) const {
    const J* v = raw(key);
    if (!v) return std::unexpected(missing_field(key));
    return read_json<std::string>(*v);
  }
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const {
    return optional<std::string>(key);
  }
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const {
    return optional<bool>(key);
  }
  // Any JSON value; absent or null gives nothing.
  std::optional<J> optional_value(std::string_view key) const {
    const J* v = raw(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
  }
  // Any JSON value, null included, but the key must be there.
  std::expected<J, std::string> value(std::string_view key) const {
    const J* v = raw(key);
    if (!v) return std::unexpected(missing_field(key));
    return *v;
  }
  // An unsigned integer no larger than `max`; `type` names it in messages ("u32", "u64").
  std::expected<uint64_t, std::string> unsigned_int(std::string_view key, uint64_t max, std::string_view type) const {
    const J* v = raw(key);
    if (!v) return std::unexpected(missing_field(key));
    return read_json_unsigned(*v, max, type);
  }

 private:
  RecordReader(const J& value, std::string_view name, std::initializer_list<std::string_view> fields)
      : value_(value), name_(name), fields_(fields) {}

  // Absent or null gives nothing.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    const J* v = raw(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = read_json<T>(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }

  const J& value_;
  std::string_view name_;
  std::vector<std::string_view> fields_;
};

}  // namespace velmora::core
