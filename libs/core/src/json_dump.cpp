#include "velmora/core/json_dump.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


namespace velmora::core {

namespace {

// Length of the valid UTF-8 sequence starting with a non-ASCII byte at p, or 0.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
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

// kScript: also write U+2028 and U+2029 as escapes (text evaluated as a script).
template <bool kScript>
void append_string(std::string& out, const std::string& s) {
  const size_t start = out.size();
  bool valid = true;
  // Worst case every byte becomes a six-character \u00XX escape.
  out.resize_and_overwrite(start + s.size() * 6 + 2, [&](char* buf, size_t) -> size_t {
    char* w = buf + start;
    *w++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // One byte that is escaped or starts a multi-byte character; false when not valid UTF-8.
    auto special = [&]() __attribute__((always_inline)) -> bool {
      const unsigned char c = *p;
      if (c >= 0x80) {
        // A run of multi-byte characters in one go.
        do {
          const size_t n = utf8_sequence(p, end);
          if (n == 0) return false;
          if (kScript && n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
            std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            w += 6;
          } else {
            std::memcpy(w, p, n);
            w += n;
          }
          p += n;
        } while (p < end && *p >= 0x80);
        return true;
      }
      ++p;
      switch (c) {
        case '"': *w++ = '\\'; *w++ = '"'; break;
        case '\\': *w++ = '\\'; *w++ = '\\'; break;
        case '\b': *w++ = '\\'; *w++ = 'b'; break;
        case '\f': *w++ = '\\'; *w++ = 'f'; break;
        case '\n': *w++ = '\\'; *w++ = 'n'; break;
        case '\r': *w++ = '\\'; *w++ = 'r'; break;
        case '\t': *w++ = '\\'; *w++ = 't'; break;
        default: {
          static const char* hex = "0123456789abcdef";
          std::memcpy(w, "\\u00", 4);
          w[4] = hex[c >> 4];
          w[5] = hex[c & 15];
          w += 6;
        }
      }
      return true;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time: copy them, then step to the first one that needs a look. The
    // output has room for six bytes per input byte, so the 16-byte store never overruns.
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Signed compare: control characters and every byte from 0x80 up are "below space".
      const __m128i look = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const int mask = _mm_movemask_epi8(look);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      if (mask == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const int k = __builtin_ctz(unsigned(mask));
      p += k;
      w += k;
      if (!special()) {
        valid = false;
        return start;
      }
    }
#endif
    while (p < end) {
      const unsigned char c = *p;
      if (kByteClass[c] == 0) {
        *w++ = char(c);
        ++p;
      } else if (!special()) {
        valid = false;
        return start;
      }
    }
    *w++ = '"';
    return size_t(w - buf);
  });
  if (!valid) out += nlohmann::json(s).dump();  // fails the way dump() does
}

template <bool kScript>
void append_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      append_string<kScript>(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string<kScript>(out, it.key());
        out += ':';
        append_value<kScript>(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value<kScript>(out, item);
      }
      out += ']';
      return;
    }
    default:
      out += v.dump();
  }
}

}  // namespace

void append_compact(std::string& out, const nlohmann::json& value) { append_value<false>(out, value); }

std::string dump_compact(const nlohmann::json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string dump_for_script(const nlohmann::json& value) {
  std::string out;
  try {
    append_value<true>(out, value);
    return out;
  } catch (const nlohmann::json::type_error&) {
    // Invalid UTF-8 somewhere: the library's writer replaces it, then the separators.
  }
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.clear();
  out.reserve(text.size());
  size_t done = 0;
  for (size_t pos = text.find('\xE2'); pos != std::string::npos; pos = text.find('\xE2', pos + 1)) {
    if (text.compare(pos, 3, "\xE2\x80\xA8") != 0 && text.compare(pos, 3, "\xE2\x80\xA9") != 0) continue;
    out.append(text, done, pos - done);
    out += text[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    done = pos + 3;
    pos += 2;
  }
  out.append(text, done, std::string::npos);
  return out;
}

}  // namespace velmora::core
