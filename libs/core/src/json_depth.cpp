/*
 * Scans raw JSON text once, without parsing it, to limit nesting and to rewrite negative zero
 * integers. Both functions track whether they are inside a string, so brackets and minus signs
 * there don't count.
 */
#include "velmora/core/json_depth.hpp"

namespace velmora::core {

bool json_nests_deeper_than(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the character after a backslash, so an escaped quote doesn't end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With max_depth 1, "[1]" passes and "[[" already returns true.
      if (++depth > max_depth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> negative_zero_as_float(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    const size_t after = i + 2;
    const bool more = after < text.size() && (text[after] == '.' || text[after] == 'e' || text[after] == 'E' ||
                                              (text[after] >= '0' && text[after] <= '9'));
    if (more) continue;
    if (!out) out.emplace();
    // For "[-0,1]" this appends "[-0", then ".0"; the remaining ",1]" follows after the loop.
    out->append(text, copied, after - copied);
    out->append(".0");
    copied = after;
  }
  if (out) out->append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace velmora::core
