#pragma once
// Nesting limits for JSON that comes from outside (peers, the page, files). The tree is never
// built, copied or written past a fixed depth: every reader checks the text first, so that a
// hostile document of a hundred thousand brackets is an error, not a stack overflow later.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::core {

inline constexpr size_t kMaxJsonDepth = 512;

// serde's text, which the stored-record reader and the trust documents have always given.
inline constexpr std::string_view kJsonTooDeep = "recursion limit exceeded";

// True when arrays and objects in `text` nest deeper than `max_depth`. Strings are skipped; the
// text need not be valid JSON (the parser judges that afterwards).
bool json_nests_deeper_than(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The text with every integer literal "-0" written "-0.0", or nothing when it has none: JSON
// numbers are integers only when they keep their value, and negative zero is a float.
std::optional<std::string> negative_zero_as_float(std::string_view text);

// nlohmann::json::parse(text, nullptr, false) within the depth limit: a discarded value when
// the text is not JSON or nests too deep. "-0" is read as the float -0.0.
template <typename J = nlohmann::json>
J parse_json_or_discarded(std::string_view text) {
  if (json_nests_deeper_than(text)) return J(J::value_t::discarded);
  if (auto rewritten = negative_zero_as_float(text)) return J::parse(*rewritten, nullptr, false);
  return J::parse(text, nullptr, false);
}

}  // namespace velmora::core
