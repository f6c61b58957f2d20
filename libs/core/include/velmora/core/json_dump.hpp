#pragma once
// Compact JSON text of a value, the same text as nlohmann::json::dump() (no indentation,
// non-ASCII passed through, control characters escaped), written without the per-character
// state machine for strings: large text (streamed reply pieces sent to the page) goes out at
// memory speed. Strings that are not valid UTF-8 fail like dump() does.
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::core {

std::string dump_compact(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);

}  // namespace velmora::core
