#pragma once
// Chunk text from UTF-8 bytes into UTF-16, as the page's own decoder (TextDecoder, "utf-8") turns
// them into a string, for the extension's socket reader thread. It decodes piece by piece: a
// character cut at a piece's end waits in the decoder for the next piece; `finish` ends a text
// (a character still incomplete becomes U+FFFD). Invalid bytes become U+FFFD as the page's decoder
// makes them: one for each maximal part of a sequence that could still have been valid (so a
// surrogate's encoding, an overlong form or a code point above U+10FFFF gives one per byte that
// starts nothing).
#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::page {

class Utf16Text {
 public:
  // Appends the characters that `bytes` completes to `out`.
  void feed(const unsigned char* bytes, size_t n, std::u16string& out) {
    // At most one unit per byte, plus one for a held sequence that a byte breaks, plus room for
    // the last sixteen-byte store.
    const size_t start = out.size();
    out.resize_and_overwrite(start + n + 1 + 16, [&](char16_t* data, size_t) {
      return static_cast<size_t>(decode(bytes, bytes + n, data + start) - data);
    });
  }

  // The text ends: a character still incomplete is replaced.
  void finish(std::u16string& out) {
    if (needed_ == 0) return;
    reset();
    out.push_back(kReplacement);
  }

 private:
  static constexpr char16_t kReplacement = 0xFFFD;

  char16_t* decode(const unsigned char* p, const unsigned char* const end, char16_t* o) {
    while (p < end) {
      if (needed_ == 0) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: all of them widened and stored, as many kept as lead with ASCII.
        while (end - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          const __m128i zero = _mm_setzero_si128();
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
          const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(v));
          if (mask == 0) {
            p += 16;
            o += 16;
            continue;
          }
          const int ascii = __builtin_ctz(mask);
          p += ascii;
          o += ascii;
          break;
        }
#endif
        if (p == end) break;
        const unsigned char b = *p;
        if (b < 0x80) {
          *o++ = b;
          ++p;
          continue;
        }
        if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
          *o++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
          p += 2;
          continue;
        }
        if (b >= 0xE0 && b <= 0xEF && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
            !(b == 0xE0 && p[1] < 0xA0) && !(b == 0xED && p[1] > 0x9F)) {
          *o++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
          p += 3;
          continue;
        }
        // Anything else a byte at a time.
        ++p;
        if (b >= 0xC2 && b <= 0xDF) {
          needed_ = 1;
          point_ = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
          if (b == 0xE0) lower_ = 0xA0;
          if (b == 0xED) upper_ = 0x9F;
          needed_ = 2;
          point_ = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
          if (b == 0xF0) lower_ = 0x90;
          if (b == 0xF4) upper_ = 0x8F;
          needed_ = 3;
          point_ = b & 0x07;
        } else {
          *o++ = kReplacement;
        }
        continue;
      }
      const unsigned char b = *p;
      if (b < lower_ || b > upper_) {
        // The held sequence ends here, replaced; the byte starts afresh.
        reset();
        *o++ = kReplacement;
        continue;
      }
      ++p;
      lower_ = 0x80;
      upper_ = 0xBF;
      point_ = (point_ << 6) | (b & 0x3F);
      if (++seen_ < needed_) continue;
      if (point_ > 0xFFFF) {
        *o++ = static_cast<char16_t>(0xD800 + ((point_ - 0x10000) >> 10));
        *o++ = static_cast<char16_t>(0xDC00 + ((point_ - 0x10000) & 0x3FF));
      } else {
        *o++ = static_cast<char16_t>(point_);
      }
      reset();
    }
    return o;
  }
  void reset() {
    point_ = 0;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }
  uint32_t point_ = 0;
  int needed_ = 0, seen_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

}  // namespace velmora::page
