/*
 * Builds error messages for JSON that doesn't fit what was expected. invalid_type and
 * invalid_value differ only in their prefix and share describe_json_value, which shows scalar
 * values but names arrays and objects by kind alone, so a message doesn't grow with a container's
 * contents.
 */
#include "velmora/core/json_errors.hpp"

namespace velmora::core {

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump() adds the quotes and escapes, and throws when the string isn't valid UTF-8.
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  // An integer 5 with expected "a string" gives "invalid type: integer `5`, expected a string".
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

}  // namespace velmora::core
