#include "velmora/core/text.hpp"

#include <bit>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdint>
#include <cstring>

namespace velmora::core {
namespace {

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Length of the UTF-8 sequence starting at s[i], or 0 when malformed.
size_t seq_len(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) { *cp = c; return 1; }
  size_t n;
  uint32_t v;
  uint32_t min;
  if ((c & 0xe0) == 0xc0) { n = 2; v = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { n = 3; v = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { n = 4; v = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

}  // namespace

// A printable ASCII character other than the space: never white space, checked without decoding.
static bool is_ascii_graphic(char c) { return c > 0x20 && c < 0x7f; }

std::string_view trim_unicode_start(std::string_view s) {
  if (!s.empty() && is_ascii_graphic(s.front())) return s;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = seq_len(s, i, &cp);
    if (n == 0 || !is_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
  if (!s.empty() && is_ascii_graphic(s.back())) return s;
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    uint32_t cp;
    size_t n = seq_len(s, start, &cp);
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

bool is_valid_utf8(std::string_view s) {
  // The well-formed byte sequences of the Unicode standard (no overlong forms, no surrogates,
  // nothing above U+10FFFF), with runs of ASCII skipped a block at a time.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t size = s.size();
  size_t i = 0;
  auto cont = [&](size_t k) { return (p[k] & 0xc0) == 0x80; };
  while (i < size) {
#ifdef __SSE2__
    if (i + 16 <= size) {
      unsigned high = unsigned(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
      if (high == 0) {
        i += 16;
        continue;
      }
      // Straight to the first byte that is not ASCII.
      i += size_t(__builtin_ctz(high));
    }
#else
    if (i + 8 <= size) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      uint64_t high = w & 0x8080808080808080ull;
      if (high == 0) {
        i += 8;
        continue;
      }
      // Straight to the first byte that is not ASCII (the lowest set bit on little-endian).
      static_assert(std::endian::native == std::endian::little);
      i += size_t(__builtin_ctzll(high)) / 8;
    }
#endif
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c < 0xc2) {
      return false;
    } else if (c < 0xe0) {
      if (i + 2 > size || !cont(i + 1)) return false;
      i += 2;
    } else if (c < 0xf0) {
      if (i + 3 > size || !cont(i + 1) || !cont(i + 2)) return false;
      if (c == 0xe0 && p[i + 1] < 0xa0) return false;   // overlong
      if (c == 0xed && p[i + 1] >= 0xa0) return false;  // surrogates
      i += 3;
    } else if (c < 0xf5) {
      if (i + 4 > size || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if (c == 0xf0 && p[i + 1] < 0x90) return false;   // overlong
      if (c == 0xf4 && p[i + 1] >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace velmora::core
