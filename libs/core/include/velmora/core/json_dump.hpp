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

// JSON text to be evaluated as a script expression in the page: the compact text, with each
// invalid UTF-8 sequence in a string replaced by U+FFFD (as dump() with the replace handler
// does) and the line separators U+2028 and U+2029 written as escapes.
std::string dump_for_script(const nlohmann::json& value);
void append_for_script(std::string& out, const nlohmann::json& value);

}  // namespace velmora::core
