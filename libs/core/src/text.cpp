#include "velmora/core/text.hpp"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>

namespace velmora::core {
namespace {

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

bool is_unicode_space(uint32_t cp) { return is_space(cp); }

size_t utf8_decode(std::string_view s, size_t i, uint32_t* cp) {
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

// A printable ASCII character other than the space: never white space, checked without decoding.
static bool is_ascii_graphic(char c) { return c > 0x20 && c < 0x7f; }

std::string_view trim_unicode_start(std::string_view s) {
  if (!s.empty() && is_ascii_graphic(s.front())) return s;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = utf8_decode(s, i, &cp);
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
    size_t n = utf8_decode(s, start, &cp);
    if (n != end - start || !is_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

namespace detail {

bool is_valid_utf8_scalar(std::string_view s) {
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

}  // namespace detail

namespace {

#if defined(__x86_64__)
// The same test sixteen bytes at a time with SSSE3 byte shuffles: each byte is classified by the
// high and low half of the byte before it and the high half of itself, through three tables
// whose bits name the faults a pair of bytes can show (a sequence cut short or too long, an
// overlong form, a surrogate, a value above U+10FFFF); the third and fourth bytes of longer
// sequences are checked against the lead bytes two and three places back.
struct Utf8Blocks {
  __m128i error, prev_input, prev_incomplete;
};

__attribute__((target("ssse3"))) inline __m128i high_nibble(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0f));
}

__attribute__((target("ssse3"))) inline void check_utf8_block(Utf8Blocks& st, __m128i input) {
  constexpr uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                    kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                    kTwoConts = 1 << 7, kCarry = kTooShort | kTooLong | kTwoConts;
  if (_mm_movemask_epi8(input) == 0) {
    // ASCII: only a sequence left open by the block before can be wrong here.
    st.error = _mm_or_si128(st.error, st.prev_incomplete);
    st.prev_incomplete = _mm_setzero_si128();
    st.prev_input = input;
    return;
  }
  const __m128i byte1_high = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, char(kTwoConts),
      char(kTwoConts), char(kTwoConts), char(kTwoConts), kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m128i byte1_low = _mm_setr_epi8(
      char(kCarry | kOverlong3 | kOverlong2 | kOverlong4), char(kCarry | kOverlong2), char(kCarry), char(kCarry),
      char(kCarry | kTooLarge), char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
      char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
      char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
      char(kCarry | kTooLarge | kTooLarge1000), char(kCarry | kTooLarge | kTooLarge1000),
      char(kCarry | kTooLarge | kTooLarge1000 | kSurrogate), char(kCarry | kTooLarge | kTooLarge1000),
      char(kCarry | kTooLarge | kTooLarge1000));
  const __m128i byte2_high = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
      char(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
      char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
      char(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge), kTooShort, kTooShort, kTooShort, kTooShort);
  // The last three bytes of a block may start a sequence that goes on in the next block.
  const __m128i incomplete_max = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xef),
                                               char(0xdf), char(0xbf));
  __m128i prev1 = _mm_alignr_epi8(input, st.prev_input, 15);
  __m128i sc = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(byte1_high, high_nibble(prev1)),
                    _mm_shuffle_epi8(byte1_low, _mm_and_si128(prev1, _mm_set1_epi8(0x0f)))),
      _mm_shuffle_epi8(byte2_high, high_nibble(input)));
  __m128i prev2 = _mm_alignr_epi8(input, st.prev_input, 14);
  __m128i prev3 = _mm_alignr_epi8(input, st.prev_input, 13);
  __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(char(0xe0 - 0x80)));
  __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(char(0xf0 - 0x80)));
  __m128i must23_80 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
  st.error = _mm_or_si128(st.error, _mm_xor_si128(must23_80, sc));
  st.prev_incomplete = _mm_subs_epu8(input, incomplete_max);
  st.prev_input = input;
}

// The same test sixteen bytes at a time with SSSE3 byte shuffles: each byte is classified by the
// high and low half of the byte before it and the high half of itself, through three tables
// whose bits name the faults a pair of bytes can show (a sequence cut short or too long, an
// overlong form, a surrogate, a value above U+10FFFF); the third and fourth bytes of longer
// sequences are checked against the lead bytes two and three places back.
__attribute__((target("ssse3"))) bool is_valid_utf8_ssse3(std::string_view s) {
  Utf8Blocks st{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  const char* p = s.data();
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) check_utf8_block(st, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
  // The rest, padded with zero bytes, then one block of zeros: a sequence cut off by the end of
  // the text meets a byte that cannot continue it.
  alignas(16) char tail[16] = {};
  if (s.size() > i) std::memcpy(tail, p + i, s.size() - i);
  check_utf8_block(st, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  check_utf8_block(st, _mm_setzero_si128());
  return _mm_movemask_epi8(_mm_cmpeq_epi8(st.error, _mm_setzero_si128())) == 0xffff;
}

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view s) {
#if defined(__x86_64__)
  if (have_ssse3()) return is_valid_utf8_ssse3(s);
#endif
  return detail::is_valid_utf8_scalar(s);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velmora::core
