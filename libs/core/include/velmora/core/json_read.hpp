#pragma once
// Reading typed values out of parsed JSON, with the texts every record reader of the program
// gives (see json_errors.hpp):
//   missing field `name`
//   invalid type: integer `5`, expected a string
//   invalid value: integer `3000000000`, expected i32
// J is nlohmann::json or nlohmann::ordered_json.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "velmora/core/json_errors.hpp"

namespace velmora::core {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// The failure texts for a value of either JSON type. Only the kind and, for scalars, the value
// appear in them, so a whole document is never copied for a message.
template <class J>
nlohmann::json json_shown(const J& v) {
  if (v.is_object()) return nlohmann::json::object();
  if (v.is_array()) return nlohmann::json::array();
  return nlohmann::json(v);
}
template <class J>
std::string json_type_error(const J& v, std::string_view expected) {
  return invalid_type(json_shown(v), expected);
}
template <class J>
std::string json_value_error(const J& v, std::string_view expected) {
  return invalid_value(json_shown(v), expected);
}

// An unsigned integer no larger than `max`; `type` names it in messages ("u32", "usize").
// Values built in code may hold non-negative integers as signed; they count too.
template <class J>
std::expected<uint64_t, std::string> read_json_unsigned(const J& v, uint64_t max, std::string_view type) {
  if (v.is_number_integer() && (v.is_number_unsigned() || v.template get<int64_t>() >= 0)) {
    const uint64_t n = v.is_number_unsigned() ? v.template get<uint64_t>() : uint64_t(v.template get<int64_t>());
    if (n > max) return std::unexpected(json_value_error(v, type));
    return n;
  }
  if (v.is_number_integer()) return std::unexpected(json_value_error(v, type));
  return std::unexpected(json_type_error(v, type));
}

// A signed integer within [min, max].
template <class J>
std::expected<int64_t, std::string> read_json_signed(const J& v, int64_t min, int64_t max, std::string_view type) {
  if (!v.is_number_integer()) return std::unexpected(json_type_error(v, type));
  if (v.is_number_unsigned() ? v.template get<uint64_t>() > uint64_t(max)
                             : (v.template get<int64_t>() < min || v.template get<int64_t>() > max))
    return std::unexpected(json_value_error(v, type));
  return v.template get<int64_t>();
}

// One value as T: std::string, bool, int32_t, int64_t, uint32_t, uint64_t, double,
// std::vector<std::string>, std::map<std::string, std::string>, or J itself (any value).
template <class T, class J>
std::expected<T, std::string> read_json(const J& v) {
  if constexpr (std::is_same_v<T, J>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(json_type_error(v, "a string"));
    return v.template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(json_type_error(v, "a boolean"));
    return v.template get<bool>();
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
    auto n = read_json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                              std::is_same_v<T, int32_t> ? "i32" : "i64");
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    auto n = read_json_unsigned(v, std::numeric_limits<T>::max(), std::is_same_v<T, uint32_t> ? "u32" : "u64");
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(json_type_error(v, "f64"));
    return v.template get<double>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return std::unexpected(json_type_error(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(json_type_error(item, "a string"));
      out.push_back(item.template get<std::string>());
    }
    return out;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!v.is_object()) return std::unexpected(json_type_error(v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return std::unexpected(json_type_error(it.value(), "a string"));
      out[it.key()] = it.value().template get<std::string>();
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// The field `key` of an object (a non-object has no fields). For std::optional<T> an absent or
// null field is std::nullopt; otherwise an absent field is "missing field `key`".
template <class T, class J>
std::expected<T, std::string> read_json_field(const J& object, std::string_view key) {
  auto it = object.is_object() ? object.find(key) : object.end();
  if constexpr (is_optional_v<T>) {
    if (it == object.end() || it->is_null()) return T{};
    auto r = read_json<typename T::value_type>(*it);
    if (!r) return std::unexpected(r.error());
    return T{std::move(*r)};
  } else {
    if (it == object.end()) return std::unexpected(missing_field(key));
    return read_json<T>(*it);
  }
}

// A record sent as an object, or as an array of its field values in order, as an object (an
// object comes back as it is). An array holds from `required` to all of the keys' values.
// Failures: "invalid type: <found>, expected <expected>", and "invalid length N, expected
// <too_short>" or "invalid length N, expected <too_long>" for an array of another length.
template <class J>
std::expected<J, std::string> record_as_object(const J& v, std::initializer_list<std::string_view> keys,
                                               size_t required, std::string_view expected,
                                               std::string_view too_short, std::string_view too_long) {
  if (v.is_object()) return v;
  if (!v.is_array()) return std::unexpected(json_type_error(v, expected));
  if (v.size() < required || v.size() > keys.size())
    return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                           std::string(v.size() < required ? too_short : too_long));
  J obj = J::object();
  size_t i = 0;
  for (auto k : keys) {
    if (i < v.size()) obj[std::string(k)] = v[i];
    ++i;
  }
  return obj;
}

}  // namespace velmora::core
