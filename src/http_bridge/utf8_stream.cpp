#include "http_bridge/utf8_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Where the text's last character begins when its bytes do not all fit (its lead byte is among
// the last three with fewer continuation bytes after it than it calls for), else the text's
// length.
size_t before_cut_character(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char b = p[n - back];
    if (cont(b)) continue;
    return core::utf8_width(b) > back ? n - back : n;
  }
  return n;
}

// Most reads are valid text whose last character may be cut off: all but that character is
// checked by the block validator, the cut one by the scan. For such a text, where the cut
// character begins (its length when none is cut); nothing for any other (it is scanned whole).
std::optional<size_t> valid_before_cut(std::string_view buf) {
  const size_t cut = before_cut_character(buf);
  if (!core::is_valid_utf8(buf.substr(0, cut))) return std::nullopt;
  if (cut < buf.size() && scan_utf8(buf.substr(cut)).error_len != 0) return std::nullopt;
  return cut;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // The character starting with the non-ASCII byte at i: its width, or the scan's result when
  // it is malformed or cut off by the end.
  auto check = [&](size_t i, size_t& width) -> std::optional<Utf8Scan> {
    const unsigned char b = p[i];
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    else return Utf8Scan{i, 1, false};
    if (i + 1 >= n) return Utf8Scan{i, 0, false};
    const unsigned char b1 = p[i + 1];
    bool second_ok;
    switch (b) {
      case 0xE0: second_ok = b1 >= 0xA0 && b1 <= 0xBF; break;
      case 0xED: second_ok = b1 >= 0x80 && b1 <= 0x9F; break;
      case 0xF0: second_ok = b1 >= 0x90 && b1 <= 0xBF; break;
      case 0xF4: second_ok = b1 >= 0x80 && b1 <= 0x8F; break;
      default: second_ok = cont(b1);
    }
    if (!second_ok) return Utf8Scan{i, 1, false};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Scan{i, 0, false};
      if (!cont(p[i + k])) return Utf8Scan{i, k, false};
    }
    return std::nullopt;
  };
  size_t i = 0;
  // Sixteen bytes at a time: a block of ASCII is passed over whole; in any other block each
  // byte from 0x80 up that does not continue the previous character starts one to check.
  while (n - i >= 16) {
    uint64_t lo, hi;
    std::memcpy(&lo, p + i, 8);
    std::memcpy(&hi, p + i + 8, 8);
    if (((lo | hi) & 0x8080808080808080ull) == 0) {
      i += 16;
      continue;
    }
    const size_t base = i;
    size_t next = base;  // first byte not yet covered
    const uint64_t words[2] = {lo & 0x8080808080808080ull, hi & 0x8080808080808080ull};
    for (size_t w = 0; w < 2; ++w) {
      for (uint64_t marks = words[w]; marks != 0; marks &= marks - 1) {
        const size_t at = base + w * 8 + size_t(__builtin_ctzll(marks)) / 8;
        if (at < next) continue;
        size_t width = 0;
        if (auto r = check(at, width)) return *r;
        next = at + width;
      }
    }
    i = std::max(next, base + 16);
  }
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    if (auto r = check(i, width)) return *r;
    i += width;
  }
  return {n, 0, true};
}

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Utf8Scan scan = scan_utf8(s);
    out.append(s.substr(0, scan.valid_up_to));
    if (scan.whole) break;
    out.append("\xEF\xBF\xBD");
    if (scan.error_len == 0) break;  // truncated at the end: one replacement
    s.remove_prefix(scan.valid_up_to + scan.error_len);
  }
  return out;
}

Utf8ChunkSplitter::Piece Utf8ChunkSplitter::push(std::string_view bytes) {
  Piece piece;
  std::string_view buf = bytes;
  if (!pending_.empty()) {
    pending_.append(bytes);
    buf = pending_;
  }
  if (const auto cut = valid_before_cut(buf)) {
    piece.text.assign(buf.substr(0, *cut));
    pending_.assign(buf.substr(*cut));
    return piece;
  }
  const Utf8Scan scan = scan_utf8(buf);
  if (scan.whole) {
    piece.text.assign(buf);
    pending_.clear();
    return piece;
  }
  piece.text.assign(buf.substr(0, scan.valid_up_to));
  if (scan.error_len != 0) {
    piece.malformed = true;
    pending_.clear();
    return piece;
  }
  // A character cut off by the end of the read: keep its bytes for the next one.
  std::string rest(buf.substr(scan.valid_up_to));
  pending_ = std::move(rest);
  return piece;
}

Utf8ChunkSplitter::Piece Utf8ChunkSplitter::push(std::string&& bytes) {
  if (!pending_.empty()) {
    bytes.insert(0, pending_);
    pending_.clear();
  }
  const auto cut = valid_before_cut(bytes);
  if (!cut) return push(std::string_view(bytes));
  pending_.assign(std::string_view(bytes).substr(*cut));
  bytes.resize(*cut);
  Piece piece;
  piece.text = std::move(bytes);
  return piece;
}

std::string Utf8ChunkSplitter::finish() {
  std::string out = decode_utf8_lossy(pending_);
  pending_.clear();
  return out;
}

}  // namespace velmora::http_bridge
