#pragma once
// Field readers for the trust documents: unknown keys ignored, null equal to an absent optional
// key, "missing field `x`" and the JSON readers' "invalid type: ..." texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/core/json_read.hpp"
#include "velmora/core/try.hpp"
#include "velmora/quorvel-platform/json_read.hpp"

namespace velmora::quorvel_attest::doc {

using Json = nlohmann::json;
template <class T>
using R = std::expected<T, std::string>;

inline const Json* find(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline R<void> must_be_object(const Json& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(core::invalid_type(v, "struct " + std::string(record)));
  return {};
}

inline R<std::string> str(const Json& obj, std::string_view key) { return core::read_json_field<std::string>(obj, key); }

inline R<std::optional<std::string>> opt_str(const Json& obj, std::string_view key) {
  return core::read_json_field<std::optional<std::string>>(obj, key);
}

inline R<uint64_t> u64(const Json& obj, std::string_view key) { return core::read_json_field<uint64_t>(obj, key); }

// An optional field with its value when absent or null.
template <class T>
R<T> opt_or(const Json& obj, std::string_view key, T fallback) {
  auto v = core::read_json_field<std::optional<T>>(obj, key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(fallback);
}

inline R<uint64_t> opt_u64(const Json& obj, std::string_view key, uint64_t fallback) { return opt_or(obj, key, fallback); }

inline R<bool> boolean(const Json& obj, std::string_view key) { return core::read_json_field<bool>(obj, key); }

inline R<bool> opt_bool(const Json& obj, std::string_view key, bool fallback) { return opt_or(obj, key, fallback); }

// A required array (or, with `optional`, an absent/null one is empty).
inline R<const Json*> array(const Json& obj, std::string_view key, bool optional) {
  static const Json empty = Json::array();
  const Json* v = find(obj, key);
  if (!v || (optional && v->is_null())) {
    if (optional) return &empty;
    return std::unexpected(core::missing_field(key));
  }
  if (!v->is_array()) return std::unexpected(core::invalid_type(*v, "a sequence"));
  return v;
}

inline R<std::vector<std::string>> strings(const Json& obj, std::string_view key, bool optional = false) {
  if (optional) return opt_or(obj, key, std::vector<std::string>{});
  return core::read_json_field<std::vector<std::string>>(obj, key);
}

}  // namespace velmora::quorvel_attest::doc
