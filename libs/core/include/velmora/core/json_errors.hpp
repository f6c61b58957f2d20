#pragma once
// Messages of the JSON value readers, worded the way the interface has always seen them:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `3000000000`, expected i32
//   missing field `name`
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json_value(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string missing_field(std::string_view name);

}  // namespace velmora::core
