#pragma once
// A reply's value as the program writes it for the web-process extension, in place of JSON text
// (a 'V' record on the replies' socket): the extension builds the page's value from it without a
// JSON parse on the page's main thread. Shared by the program (the writer) and the extension (the
// reader); no GTK, WebKit or JSON library type.
//
// A value is one tag byte and what follows it; lengths and counts are 4 bytes, little endian:
//   'z' null, 't' true, 'f' false, 'd' a number (8 bytes, IEEE 754 double, little endian),
//   's' a string (length, then its UTF-8 bytes), 'a' an array (count, then that many values),
//   'o' an object (count, then that many members: the key's length and UTF-8 bytes, the value).
// Keys keep their order; a key never repeats within an object. The key "__proto__" is never
// written (the page's value would get it as its prototype): such a value goes as JSON text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::page::tape {

inline constexpr char kNull = 'z', kTrue = 't', kFalse = 'f', kNumber = 'd', kString = 's', kArray = 'a',
                      kObject = 'o';
// The key that must not be written (see above).
inline constexpr std::string_view kForbiddenKey = "__proto__";
// A success reply as a tape: {"ok": true, "value": <value>}, written up to its value. A reply that
// begins so is a tape (JSON text never begins with 'o').
inline constexpr std::string_view kReplyOpening{"o\x02\0\0\0\x02\0\0\0okt\x05\0\0\0value", 21};
// What a command returns when it sent its reply's tape to the page itself (neither JSON text nor
// a tape begins so).
inline constexpr std::string_view kReplyTapeSent = "\x01(the reply went as a tape)";
// Nesting deeper than this is refused by the reader (the program writes at most a few levels).
inline constexpr size_t kMostDepth = 256;

inline void put_u32(std::string& out, uint32_t n) {
  const char b[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  out.append(b, 4);
}

inline uint32_t get_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline void put_null(std::string& out) { out += kNull; }
inline void put_bool(std::string& out, bool b) { out += b ? kTrue : kFalse; }
inline void put_number(std::string& out, double d) {
  out += kNumber;
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
}
// `s` must be valid UTF-8 and at most 4 GiB - 1 bytes (the caller's part).
inline void put_string(std::string& out, std::string_view s) {
  out += kString;
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}
inline void put_array(std::string& out, uint32_t count) {
  out += kArray;
  put_u32(out, count);
}
inline void put_object(std::string& out, uint32_t count) {
  out += kObject;
  put_u32(out, count);
}
// A member's key; its value follows.
inline void put_key(std::string& out, std::string_view key) {
  put_u32(out, static_cast<uint32_t>(key.size()));
  out.append(key);
}

// Reads a tape as its bytes arrive: `read` takes what is there of it, [data, data + available),
// and hands `sink` every item that is whole, in order; an item cut at the end waits for the next
// call (the buffer holds what came before). The sink has:
//   void null(); void boolean(bool); void number(double);
//   void string(const unsigned char*, size_t, bool key);   // a key, then its member's value
//   void array(uint32_t count); void object(uint32_t count);  // its items follow
// Returns false for a tape that is not well formed (an unknown tag, nesting too deep, the
// forbidden key, bytes after the value); `done()` once the one value is whole.
class Reader {
 public:
  template <class Sink>
  bool read(const unsigned char* data, size_t available, Sink& sink) {
    while (at_ < available) {
      if (done()) return false;  // bytes after the value
      const unsigned char* p = data + at_;
      const size_t left = available - at_;
      if (depth_ > 0 && objects_[depth_ - 1] && !key_read_) {
        if (left < 4) return true;
        const size_t n = get_u32(p);
        if (left - 4 < n) return true;
        if (n == kForbiddenKey.size() && std::memcmp(p + 4, kForbiddenKey.data(), n) == 0) return false;
        sink.string(p + 4, n, true);
        at_ += 4 + n;
        key_read_ = true;
        continue;
      }
      size_t used = 1;
      switch (static_cast<char>(p[0])) {
        case kNull:
          sink.null();
          break;
        case kTrue:
        case kFalse:
          sink.boolean(p[0] == static_cast<unsigned char>(kTrue));
          break;
        case kNumber: {
          if (left < 9) return true;
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[1 + i]) << (8 * i);
          sink.number(std::bit_cast<double>(bits));
          used = 9;
          break;
        }
        case kString: {
          if (left < 5) return true;
          const size_t n = get_u32(p + 1);
          if (left - 5 < n) return true;
          sink.string(p + 5, n, false);
          used = 5 + n;
          break;
        }
        case kArray:
        case kObject: {
          if (left < 5) return true;
          if (depth_ == kMostDepth) return false;
          const uint32_t count = get_u32(p + 1);
          const bool object = p[0] == static_cast<unsigned char>(kObject);
          if (object) sink.object(count);
          else sink.array(count);
          at_ += 5;
          if (count == 0) {
            item_done();
          } else {
            // Whole once its last item is.
            counts_[depth_] = count;
            objects_[depth_] = object;
            ++depth_;
            key_read_ = false;
          }
          continue;
        }
        default:
          return false;
      }
      at_ += used;
      item_done();
    }
    return true;
  }

  bool done() const { return whole_; }

 private:
  // A value is whole: its container counts it; a container whose last item it was is whole in
  // turn, and so on up.
  void item_done() {
    key_read_ = false;
    while (depth_ > 0 && --counts_[depth_ - 1] == 0) --depth_;
    if (depth_ == 0) whole_ = true;
  }

  size_t at_ = 0;
  size_t depth_ = 0;
  uint32_t counts_[kMostDepth] = {};
  bool objects_[kMostDepth] = {};
  bool key_read_ = false, whole_ = false;
};

}  // namespace velmora::page::tape
