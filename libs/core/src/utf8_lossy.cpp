/*
 * Copies a byte string, putting U+FFFD in place of each ill-formed UTF-8 piece, so well-formed
 * input comes back unchanged and the result is well-formed too.
 */
#include "velmora/core/utf8_lossy.hpp"

#include <cstdint>

namespace velmora::core {

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < s.size()) {
    uint8_t c = byte(i);
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and values
      // above U+10FFFF (F4).
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    // Length of the longest valid prefix of a sequence starting here.
    size_t len = 1;
    if (need > 0) {
      for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) break;
        uint8_t b = byte(i + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
        if (!ok) break;
        ++len;
      }
    }
    if (need > 0 && len == need + 1) {
      out.append(s.substr(i, len));
    } else {
      out += "\xef\xbf\xbd";
    }
    // For E2 82 41, len is 2: one replacement covers E2 82 and the loop resumes at 41. len is at
    // least 1, so the loop advances.
    i += len;
  }
  return out;
}

}  // namespace velmora::core
