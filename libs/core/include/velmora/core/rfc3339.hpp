#pragma once
// RFC 3339 date-times as our files hold them.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::core {

// Parses an RFC 3339 date-time with an offset ("Z", "+hh:mm", "-hh:mm"; "t", "z" and a space
// for "T" accepted; fraction optional, digits past the ninth ignored) after trimming Unicode
// white space, and returns its epoch milliseconds (fraction below a millisecond dropped).
// Failure texts: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
std::expected<int64_t, std::string> parse_iso_ms(std::string_view text);

// "2025-03-14T09:26:53.589Z": UTC with exactly three fractional digits. Milliseconds whose
// date lies outside the years -262143..262142 give the current time instead.
std::string ms_to_iso(int64_t ms);

// "2025-03-14T09:26:53+00:00", with ".589" before the offset only when the milliseconds are
// not zero. Same range rule as ms_to_iso.
std::string ms_to_rfc3339_offset(int64_t ms);

// The current time in epoch milliseconds.
int64_t now_ms();

}  // namespace velmora::core
