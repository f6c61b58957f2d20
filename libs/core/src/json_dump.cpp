#include "velmora/core/json_dump.hpp"

#include "velmora/core/text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace velmora::core {

namespace {

// Length of the valid UTF-8 sequence starting with a non-ASCII byte at p, or 0.
inline __attribute__((always_inline)) size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b = p[0];
  size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) width = 2;
  else if (b >= 0xE0 && b <= 0xEF) width = 3;
  else if (b >= 0xF0 && b <= 0xF4) width = 4;
  else return 0;
  if (b == 0xE0) lo = 0xA0;
  else if (b == 0xED) hi = 0x9F;
  else if (b == 0xF0) lo = 0x90;
  else if (b == 0xF4) hi = 0x8F;
  if (size_t(end - p) < width) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < width; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return width;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Per byte: 0 copied as it is, 1 escaped, 2 the first byte of a multi-byte character (or
// not valid at all).
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[size_t(i)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int i = 0x80; i < 0x100; ++i) t[size_t(i)] = 2;
  return t;
}();

// The escapes of the ASCII characters that need one, as dump() writes them.
struct Escape {
  char text[8];
  uint8_t length;
};
constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr const char* hex = kHexDigits;
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[size_t(c)];
    auto set = [&](char second) {
      e.text[0] = '\\';
      e.text[1] = second;
      e.length = 2;
    };
    switch (c) {
      case '"': set('"'); break;
      case '\\': set('\\'); break;
      case '\b': set('b'); break;
      case '\f': set('f'); break;
      case '\n': set('n'); break;
      case '\r': set('r'); break;
      case '\t': set('t'); break;
      default:
        if (c < 0x20) {
          e.text[0] = '\\';
          e.text[1] = 'u';
          e.text[2] = '0';
          e.text[3] = '0';
          e.text[4] = hex[c >> 4];
          e.text[5] = hex[c & 15];
          e.length = 6;
        } else {
          e.text[0] = char(c);
          e.length = 1;
        }
    }
  }
  return t;
}();

// The one JSON string writer. kDelC1: also U+007F and U+0080..U+009F as \u00xx; kScript:
// also U+2028 and U+2029; kAscii: every character beyond ASCII as \\u escapes (a surrogate pair
// beyond U+FFFF). Bytes that are not valid UTF-8 are copied as they are (the result says
// whether there were any).
template <bool kDelC1, bool kScript, bool kAscii = false>
bool write_string(std::string& out, std::string_view s) {
  const size_t start = out.size();
  bool valid = true;
  // Worst case every byte becomes a six-character \u00XX escape; the 16 bytes beyond it leave
  // room for the fixed-width stores below (an escape is stored as eight bytes).
  out.resize_and_overwrite(start + s.size() * 6 + 2 + 16, [&](char* buf, size_t) -> size_t {
    char* w = buf + start;
    *w++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    auto write_u00 = [&](unsigned c) __attribute__((always_inline)) {
      std::memcpy(w, "\\u00", 4);
      w[4] = kHexDigits[c >> 4];
      w[5] = kHexDigits[c & 15];
      w += 6;
    };
    // One byte that is escaped or starts a multi-byte character.
    auto special = [&]() __attribute__((always_inline)) {
      const unsigned char c = *p;
      if (c >= 0x80) {
        // A run of multi-byte characters in one go.
        do {
          const size_t n = utf8_sequence(p, end);
          if (n == 0) {
            valid = false;
            *w++ = char(*p++);
            continue;
          }
          if (kAscii) {
            uint32_t cp = n == 2   ? (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F)
                          : n == 3 ? (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                                   : (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                                         (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
            auto unit = [&](uint32_t u) {
              const char e[6] = {'\\', 'u', kHexDigits[u >> 12], kHexDigits[(u >> 8) & 15], kHexDigits[(u >> 4) & 15],
                                 kHexDigits[u & 15]};
              std::memcpy(w, e, 6);
              w += 6;
            };
            if (cp < 0x10000) {
              unit(cp);
            } else {
              unit(0xD800 + ((cp - 0x10000) >> 10));
              unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
          } else if (kScript && n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            w += 6;
          } else if (kDelC1 && n == 2 && p[0] == 0xC2 && p[1] < 0xA0) {
            write_u00(p[1]);
          } else {
            std::memcpy(w, p, n);
            w += n;
          }
          p += n;
        } while (p < end && *p >= 0x80);
        return;
      }
      ++p;
      if (kDelC1 && c == 0x7F) {
        write_u00(c);
        return;
      }
      // Eight bytes written, the escape's length kept (the output has room to spare).
      const Escape& e = kEscapes[c];
      std::memcpy(w, e.text, 8);
      w += e.length;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time. A block without anything to look at is copied whole; in any
    // other block the marked bytes are taken one after another (a multi-byte character marks
    // each of its bytes, so the marks it covers are skipped) and the plain runs between them
    // are copied. The output has room for six bytes per input byte, so a 16-byte store never
    // overruns it.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  del = _mm_set1_epi8(0x7F);
    auto copy_run = [&](const unsigned char* from, size_t n) __attribute__((always_inline)) {
      if (end - from >= 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
      else std::memcpy(w, from, n);
      w += n;
    };
    while (end - p >= 16) {
      const unsigned char* const base = p;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
      // Signed compare: control characters and every byte from 0x80 up are "below space".
      __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      if (kDelC1) look = _mm_or_si128(look, _mm_cmpeq_epi8(v, del));
      unsigned marks = unsigned(_mm_movemask_epi8(look));
      if (marks == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        p += 16;
        w += 16;
        continue;
      }
      size_t pos = 0;
      while (marks != 0) {
        const size_t k = size_t(__builtin_ctz(marks));
        marks &= marks - 1;
        if (k < pos) continue;
        copy_run(base + pos, k - pos);
        p = base + k;
        special();
        pos = size_t(p - base);
      }
      if (pos < 16) {
        copy_run(base + pos, 16 - pos);
        p = base + 16;
      }
    }
#endif
    while (p < end) {
      const unsigned char c = *p;
      if (kByteClass[c] == 0 && !(kDelC1 && c == 0x7F)) {
        *w++ = char(c);
        ++p;
      } else {
        special();
      }
    }
    *w++ = '"';
    return size_t(w - buf);
  });
  return valid;
}

// As dump() writes a string: text that is not valid UTF-8 fails the way dump() does.
template <bool kScript>
void append_string(std::string& out, const std::string& s) {
  const size_t start = out.size();
  if (write_string<false, kScript>(out, s)) return;
  out.resize(start);
  out += nlohmann::json(s).dump();  // throws
}

// Iterative, so that no document is too deep to write: the open containers live on the heap.
template <bool kScript, class J>
void append_value(std::string& out, const J& root) {
  struct Open {
    const J* container;
    typename J::const_iterator at;
  };
  std::vector<Open> open;
  const J* v = &root;
  for (;;) {
    bool opened = false;
    switch (v->type()) {
      case nlohmann::json::value_t::string:
        append_string<kScript>(out, v->template get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array:
        if (v->empty()) {
          out += v->is_object() ? "{}" : "[]";
          break;
        }
        out += v->is_object() ? '{' : '[';
        open.push_back({v, v->cbegin()});
        opened = true;
        break;
      default:
        out += v->dump();
    }
    // The next value to write: the first member of what was just opened, else the next member
    // of the innermost open container, closing the finished ones.
    for (;;) {
      if (open.empty()) return;
      Open& o = open.back();
      if (!opened) {
        if (++o.at == o.container->cend()) {
          out += o.container->is_object() ? '}' : ']';
          open.pop_back();
          continue;
        }
        out += ',';
      }
      if (o.container->is_object()) {
        append_string<kScript>(out, o.at.key());
        out += ':';
      }
      v = &*o.at;
      break;
    }
  }
}

}  // namespace

bool append_json_string(std::string& out, std::string_view text, JsonEscapes escapes) {
  if (escapes.non_ascii) {
    return escapes.del_and_c1 ? write_string<true, true, true>(out, text) : write_string<false, true, true>(out, text);
  }
  if (escapes.del_and_c1) {
    return escapes.line_separators ? write_string<true, true>(out, text) : write_string<true, false>(out, text);
  }
  return escapes.line_separators ? write_string<false, true>(out, text) : write_string<false, false>(out, text);
}

void append_compact(std::string& out, const nlohmann::json& value) { append_value<false>(out, value); }
void append_compact(std::string& out, const nlohmann::ordered_json& value) { append_value<false>(out, value); }

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

namespace {

template <class J>
void append_script(std::string& out, const J& value) {
  const size_t start = out.size();
  try {
    append_value<true>(out, value);
    return;
  } catch (const nlohmann::json::type_error&) {
    // Invalid UTF-8 somewhere: the library's writer replaces it, then the separators.
  }
  out.resize(start);
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.reserve(start + text.size());
  size_t done = 0;
  for (size_t pos = text.find('\xE2'); pos != std::string::npos; pos = text.find('\xE2', pos + 1)) {
    if (text.compare(pos, 3, "\xE2\x80\xA8") != 0 && text.compare(pos, 3, "\xE2\x80\xA9") != 0) continue;
    out.append(text, done, pos - done);
    out += text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    done = pos + 3;
    pos += 2;
  }
  out.append(text, done, std::string::npos);
}

}  // namespace

void append_for_script(std::string& out, const nlohmann::json& value) { append_script(out, value); }
void append_for_script(std::string& out, const nlohmann::ordered_json& value) { append_script(out, value); }

std::string dump_for_script(const nlohmann::json& value) {
  std::string out;
  append_for_script(out, value);
  return out;
}

namespace {

// The offset of the first byte at or after `i` that is not ASCII (text.size() when none), eight
// bytes at a time.
size_t next_non_ascii(std::string_view text, size_t i) {
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Utf8Counts count_utf8(std::string_view text) {
  // Eight bytes at a time: a byte's top bit, its top two bits (a lead byte), its top four bits
  // (the lead of a character beyond the basic plane).
  constexpr uint64_t kTops = 0x8080808080808080ull;
  size_t bytes_high = 0, leads = 0, astral = 0, i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (!(w & kTops)) continue;
    const uint64_t two = w & (w << 1);
    bytes_high += size_t(__builtin_popcountll(w & kTops));
    leads += size_t(__builtin_popcountll(two & kTops));
    astral += size_t(__builtin_popcountll(two & (two << 2) & kTops));
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bytes_high += c >= 0x80;
    leads += c >= 0xC0;
    astral += c >= 0xF0;
  }
  return {text.size() - bytes_high, leads - astral, astral};
}

bool escapes_are_smaller(const Utf8Counts& c) {
  if (c.bmp == 0 && c.astral == 0) return false;
  // Two bytes for each UTF-16 unit as it is; one for each ASCII byte plus six per escape.
  return c.ascii + 6 * c.bmp + 12 * c.astral < 2 * (c.ascii + c.bmp + 2 * c.astral);
}

bool escape_non_ascii_if_smaller(std::string& text) {
  // Counted as if valid (cheap, and enough to leave an ASCII text alone), then checked.
  const Utf8Counts counts = count_utf8(text);
  if (!escapes_are_smaller(counts) || !is_valid_utf8(text)) return false;
  const auto [ascii, bmp, astral] = counts;
  std::string out;
  out.reserve(ascii + 6 * bmp + 12 * astral);
  auto escape = [&out](uint32_t unit) {
    const char e[6] = {'\\', 'u', kHexDigits[unit >> 12], kHexDigits[(unit >> 8) & 15], kHexDigits[(unit >> 4) & 15],
                       kHexDigits[unit & 15]};
    out.append(e, 6);
  };
  for (size_t i = 0; i < text.size();) {
    const size_t run = i;
    i = next_non_ascii(text, i);
    out.append(text, run, i - run);
    if (i == text.size()) break;
    uint32_t cp = 0;
    i += utf8_decode(text, i, &cp);
    if (cp < 0x10000) {
      escape(cp);
    } else {
      escape(0xD800 + ((cp - 0x10000) >> 10));
      escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  text.swap(out);
  return true;
}

}  // namespace velmora::core
