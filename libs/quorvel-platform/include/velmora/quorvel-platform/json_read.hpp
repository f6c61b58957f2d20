#pragma once
// Strict reading of JSON documents received from peers: one value, nothing but white space
// after it, and no object that names a key twice. Field readers word their failures the way
// the rest of the program's readers do ("missing field `x`", "invalid type: ...").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::quorvel_platform {

using Json = nlohmann::json;

// Parses `text` as one JSON value. A key repeated inside one object fails with
// "duplicate field `key`"; syntax errors carry the parser's message.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Field readers over an object. `key` is looked up exactly; a missing required key fails with
// "missing field `key`", a value of the wrong type with "invalid type: ..., expected ...".
std::expected<std::string, std::string> read_string_field(const Json& obj, std::string_view key);
std::expected<std::optional<std::string>, std::string> read_optional_string_field(const Json& obj, std::string_view key);
std::expected<uint32_t, std::string> read_u32_field(const Json& obj, std::string_view key);
std::expected<uint64_t, std::string> read_u64_field(const Json& obj, std::string_view key);
std::expected<bool, std::string> read_bool_field(const Json& obj, std::string_view key);

// Reads one value (not a field) with the same texts.
std::expected<std::string, std::string> read_string_value(const Json& v);
std::expected<uint32_t, std::string> read_u32_value(const Json& v);
std::expected<uint64_t, std::string> read_u64_value(const Json& v);

}  // namespace velmora::quorvel_platform
