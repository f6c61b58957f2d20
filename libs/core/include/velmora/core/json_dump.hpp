#pragma once
// Compact JSON text of a value, the same text as nlohmann::json::dump() (no indentation,
// non-ASCII passed through, control characters escaped), written without the per-character
// state machine for strings: large text (streamed reply pieces sent to the page) goes out at
// memory speed. Strings that are not valid UTF-8 fail like dump() does.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

// Which characters a JSON string is written with escapes for. Always: the quotation mark, the
// reverse solidus and U+0000..U+001F (\b \f \n \r \t, the others as \u00xx in lower-case hex).
struct JsonEscapes {
  bool del_and_c1 = false;       // also U+007F and U+0080..U+009F, as \u00xx
  bool line_separators = false;  // also U+2028 and U+2029 (text evaluated as a script)
  bool non_ascii = false;        // every character beyond ASCII (implies line_separators)
};

// Appends `text` as a JSON string in quotation marks; everything else is copied as it is,
// bytes that are not valid UTF-8 included. False when there were any such bytes.
bool append_json_string(std::string& out, std::string_view text, JsonEscapes escapes = {});

std::string dump_compact(const nlohmann::json& value);
void append_compact(std::string& out, const nlohmann::json& value);
// Members in their insertion order.
void append_compact(std::string& out, const nlohmann::ordered_json& value);

// JSON text to be evaluated as a script expression in the page: the compact text, with each
// invalid UTF-8 sequence in a string replaced by U+FFFD (as dump() with the replace handler
// does) and the line separators U+2028 and U+2029 written as escapes.
std::string dump_for_script(const nlohmann::json& value);
void append_for_script(std::string& out, const nlohmann::json& value);
void append_for_script(std::string& out, const nlohmann::ordered_json& value);

// A script engine holds a text with any non-ASCII character at two bytes per character, an
// ASCII text at one. For JSON text that is mostly ASCII, writing the other characters as \u
// escapes (surrogate pairs beyond U+FFFF) nearly halves what the page holds while it reads it;
// the parsed values are the same. Rewrites `text` so when that is smaller than the text as it is
// would be there, and says whether it did. Text that is not valid UTF-8 is left alone.
bool escape_non_ascii_if_smaller(std::string& text);

// The characters of valid UTF-8 text: ASCII, others of the basic plane, beyond it.
struct Utf8Counts {
  size_t ascii = 0, bmp = 0, astral = 0;
};
Utf8Counts count_utf8(std::string_view valid_utf8);
// Whether a text of these characters is smaller for the page with every non-ASCII character
// written as escapes (the rule of escape_non_ascii_if_smaller).
bool escapes_are_smaller(const Utf8Counts& counts);

}  // namespace velmora::core
