/*
 * Reads JSON text from left to right with one cursor, i_, and turns a departure from the grammar
 * into an error message. read_optional_record drives a whole text: it takes null or one record,
 * then insists that only white space follows. read_record matches keys or positions to a field
 * table and hands known values to a callback that reads on from the same cursor, while
 * ignore_value steps over the values of unknown keys. The parsing helpers pass Error values up,
 * and the reading calls turn them into plain strings.
 */
#include "velmora/core/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "velmora/core/hex.hpp"
#include "velmora/core/json_depth.hpp"

namespace velmora::core {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Picks the sequence length from the size of the code point and spreads its bits six to a
// continuation byte. U+20AC takes the three-byte branch and gives e2 82 ac. Surrogates are not
// checked for here; parse_escape rules them out first.
void push_utf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}


}  // namespace

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation without a precision writes the shortest digits that read back as the same
  // double. The tiniest values need a little under 330 characters, so this holds any finite one.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole value such as 2 is written without a point, so it gets one to read as a float: "2.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      // C1 control characters U+0080..U+009F.
      char buf[16];
      // After a c2 lead the code point equals the second byte: c2 85 is (2 << 6) | 5 = 0x85. Both
      // bytes are used up, hence the extra step of i.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
      out += buf;
      ++i;
    } else {
      out += char(c);
    }
  }
  out += '"';
  return out;
}

std::string StrictJsonReader::place(size_t index) const {
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t k = 0; k < index; ++k)
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - start_of_line);
}

// Leaves the cursor on the byte it returns, so the caller must step over that byte itself. An
// empty result means the text has ended.
std::optional<unsigned char> StrictJsonReader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

// The caller has already consumed the first letter, so null arrives here as "ull". A wrong byte is
// consumed before the error is made. What follows the word is not looked at: in "nullx" the x is
// left for the next step to refuse.
StrictJsonReader::Result StrictJsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error_here(kEofValue));
    char c = s_[i_++];
    if (c != expected) return std::unexpected(error_here(kExpectedIdent));
  }
  return {};
}

StrictJsonReader::Result StrictJsonReader::parse_escape(std::string& out, bool ignore) {
  if (i_ >= s_.size()) return std::unexpected(error_here(kEofString));
  char c = s_[i_++];
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here(kInvalidEscape));
  }
  auto hex4 = [&]() -> std::expected<uint32_t, Error> {
    // The cursor never passes the end, so this subtraction cannot wrap. With fewer than four bytes
    // left it moves to the end before the error is made.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return std::unexpected(error_here(kEofString));
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(s_[i_ + k]);
      if (h < 0) {
        // All four bytes are stepped over even if the first is the bad one, so the error does not
        // depend on which digit failed.
        i_ += 4;
        return std::unexpected(error_here(kInvalidEscape));
      }
      v = v * 16 + uint32_t(h);
    }
    i_ += 4;
    return v;
  };
  auto n = hex4();
  if (!n) return std::unexpected(n.error());
  if (ignore) return {};  // skipped text: any code unit will do
  if (*n >= 0xdc00 && *n <= 0xdfff) return std::unexpected(error_here(kLoneSurrogate));
  // Trailing surrogates were refused just above, so whatever lies outside the leading range is a
  // complete code point.
  if (*n < 0xd800 || *n > 0xdbff) {
    push_utf8(*n, out);
    return {};
  }
  // A leading surrogate must be followed by "\u" and a trailing surrogate.
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return std::unexpected(error_here(kEofString));
    bool ok = s_[i_] == want;
    ++i_;
    if (!ok) return std::unexpected(error_here(kUnexpectedEndOfHex));
  }
  auto n2 = hex4();
  if (!n2) return std::unexpected(n2.error());
  if (*n2 < 0xdc00 || *n2 > 0xdfff) return std::unexpected(error_here(kLoneSurrogate));
  push_utf8((((*n - 0xd800) << 10) | (*n2 - 0xdc00)) + 0x10000, out);
  return {};
}

// Starts after the opening quote and, on success, leaves the cursor after the closing one. Plain
// runs are appended in one piece; only a quote, a backslash or a byte below 0x20 ends a run, so
// bytes from 0x80 up pass through without a UTF-8 check.
std::expected<std::string, StrictJsonReader::Error> StrictJsonReader::parse_str(bool ignore) {
  std::string out;
  for (;;) {
    size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    out.append(s_.substr(start, i_ - start));
    if (i_ == s_.size()) return std::unexpected(error_here(kEofString));
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return out;
    }
    if (c == '\\') {
      ++i_;
      if (auto r = parse_escape(out, ignore); !r) return std::unexpected(r.error());
      continue;
    }
    ++i_;
    return std::unexpected(error_here(kControlChar));
  }
}

// Walks the number grammar without computing a value, and stops at the first byte that cannot
// belong to the number. Whether that byte may follow is for the caller to decide.
StrictJsonReader::Result StrictJsonReader::ignore_number() {
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  if (i_ >= s_.size()) return std::unexpected(error_here(kInvalidNumber));
  unsigned char c = static_cast<unsigned char>(s_[i_++]);
  if (c == '0') {
    // A leading zero must stand alone before the fraction or exponent: "0" and "0.5" pass, "01"
    // does not.
    if (auto p = peek(); p && is_digit(*p)) return std::unexpected(error_peek(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (auto p = peek()) {
      if (!is_digit(*p)) break;
      ++i_;
    }
  } else {
    return std::unexpected(error_here(kInvalidNumber));
  }
  if (auto p = peek(); p && *p == '.') {
    ++i_;
    bool any = false;
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++i_;
      any = true;
    }
    // At least one digit must follow the point, so "1." is refused.
    if (!any) return std::unexpected(error_peek(kInvalidNumber));
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    ++i_;
    if (auto q = peek(); q && (*q == '+' || *q == '-')) ++i_;
    // The exponent needs a digit too; "1e" and "1e+" both run out of text here.
    if (i_ >= s_.size()) return std::unexpected(error_here(kInvalidNumber));
    unsigned char d = static_cast<unsigned char>(s_[i_++]);
    if (!is_digit(d)) return std::unexpected(error_here(kInvalidNumber));
    while (auto q = peek()) {
      if (!is_digit(*q)) break;
      ++i_;
    }
  }
  return {};
}

// Consumes the number at the current place and names it as an invalid-type message does.
std::expected<std::string, StrictJsonReader::Error> StrictJsonReader::number_description() {
  size_t start = i_;
  if (auto r = ignore_number(); !r) return std::unexpected(r.error());
  std::string_view text = s_.substr(start, i_ - start);
  bool negative = text.starts_with('-');
  bool integral = text.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    std::string_view digits = negative ? text.substr(1) : text;
    uint64_t u = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    // Digits beyond the range of uint64_t fail here and fall through to the double below, so
    // 18446744073709551616 is described as a floating point number.
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
      if (!negative) return "integer `" + std::to_string(u) + "`";
      if (u == 0) return std::string("integer `0`");
      // The magnitude may be one more than the largest int64_t, because -9223372036854775808 still
      // fits. Anything lower is described as a double.
      if (u <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) return "integer `" + std::string(text) + "`";
    }
  }
  // strtod needs a terminating null, which a view into the text does not have, hence the copy.
  double d = std::strtod(std::string(text).c_str(), nullptr);
  // A number such as 1e400 overflows to infinity. The place is that of the number's first byte,
  // since the cursor has already moved past it, and it is put into the message here.
  if (!std::isfinite(d)) return std::unexpected(Error{std::string("number out of range") + place(start), true});
  return "floating point `" + debug_float(d) + "`";
}

// A successful result is the text of the type mismatch; an error means the value itself is
// malformed. Scalars are read through first, so "nul" gives a syntax error instead of a type
// error. Arrays and objects are named by their opening byte alone and not consumed. White space
// must already be skipped.
std::expected<std::string, StrictJsonReader::Error> StrictJsonReader::invalid_type_here(std::string_view expected) {
  auto p = peek();
  std::string found;
  if (!p) return std::unexpected(error_peek(kExpectedValue));
  switch (*p) {
    case 'n':
      ++i_;
      if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
      found = "boolean `false`";
      break;
    case '"': {
      ++i_;
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*p == '-' || is_digit(*p)) {
        auto d = number_description();
        if (!d) return std::unexpected(d.error());
        found = *d;
        break;
      }
      return std::unexpected(error_peek(kExpectedValue));
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// Skips one value of any shape with a loop and its own stack, so nesting does not use up the call
// stack. Each turn of the outer loop reads one scalar or opening bracket, then the inner loop
// closes the containers that end there. In [[1],2] the first ] closes the inner array, the comma
// leads back to read 2, and the last ] finds the stack empty and returns.
StrictJsonReader::Result StrictJsonReader::ignore_value() {
  // Open containers below the innermost one ('[' or '{').
  std::vector<char> stack;
  // The innermost open container while one of its values is being read; empty only before the
  // outermost value or just after a bracket opens.
  std::optional<char> enclosing;
  for (;;) {
    auto p = skip_ws();
    if (!p) return std::unexpected(error_peek(kEofValue));
    std::optional<char> opened;
    switch (*p) {
      case 'n': ++i_; if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': ++i_; if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': ++i_; if (auto r = parse_ident("alse"); !r) return r; break;
      case '"': {
        ++i_;
        if (auto s = parse_str(true); !s) return std::unexpected(s.error());
        break;
      }
      case '[':
      case '{':
        // The sum is the depth this bracket would reach: itself, the enclosing container if there
        // is one, and those on the stack. The outermost bracket counts as 1, one directly inside
        // it as 2.
        if (stack.size() + (enclosing ? 2 : 1) > kMaxJsonDepth) return std::unexpected(error_peek(kJsonTooDeep));
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        ++i_;
        opened = char(*p);
        break;
      default:
        if (*p == '-' || is_digit(*p)) {
          if (auto r = ignore_number(); !r) return r;
          break;
        }
        return std::unexpected(error_peek(kExpectedValue));
    }

    bool accept_comma;
    char frame;
    if (opened) {
      // Nothing has been read inside the new container yet, so it may close at once but a comma is
      // an error.
      accept_comma = false;
      frame = *opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = stack.back();
      stack.pop_back();
    } else {
      return {};
    }

    for (;;) {
      auto q = skip_ws();
      if (!q) return std::unexpected(error_peek(frame == '[' ? kEofList : kEofObject));
      // A closing bracket is not accepted after this comma: [1,] then fails as an expected value,
      // and {"a":1,} as a key that must be a string.
      if (*q == ',' && accept_comma) {
        ++i_;
        break;
      }
      bool closes = (*q == ']' && frame == '[') || (*q == '}' && frame == '{');
      if (!closes) {
        if (accept_comma)
          return std::unexpected(error_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        break;
      }
      ++i_;
      if (stack.empty()) return {};
      // The container just closed is itself a finished value of its parent, so the parent may now
      // take a comma or close as well.
      frame = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    // In an object the key and colon are consumed here, so the outer loop always resumes at a
    // value.
    if (frame == '{') {
      auto q = skip_ws();
      if (!q) return std::unexpected(error_peek(kEofObject));
      if (*q != '"') return std::unexpected(error_peek(kKeyMustBeString));
      ++i_;
      if (auto k = parse_str(true); !k) return std::unexpected(k.error());
      auto colon = skip_ws();
      if (!colon) return std::unexpected(error_peek(kEofObject));
      if (*colon != ':') return std::unexpected(error_peek(kExpectedColon));
      ++i_;
    }
    enclosing = frame;
  }
}

StrictJsonReader::Result StrictJsonReader::end_map() {
  auto p = skip_ws();
  if (!p) return std::unexpected(error_peek(kEofObject));
  if (*p == '}') {
    ++i_;
    return {};
  }
  if (*p == ',') return std::unexpected(error_peek(kTrailingComma));
  return std::unexpected(error_peek(kTrailingCharacters));
}

// Reached once the wanted elements are read. A comma is stepped over to tell a trailing comma, as
// in [1,], from surplus elements, which are reported as trailing characters.
StrictJsonReader::Result StrictJsonReader::end_seq() {
  auto p = skip_ws();
  if (!p) return std::unexpected(error_peek(kEofList));
  if (*p == ']') {
    ++i_;
    return {};
  }
  if (*p == ',') {
    ++i_;
    auto q = skip_ws();
    if (q && *q == ']') return std::unexpected(error_peek(kTrailingComma));
    return std::unexpected(error_peek(kTrailingCharacters));
  }
  return std::unexpected(error_peek(kTrailingCharacters));
}

// Returns false without consuming the value when it does not begin with n, and also at the end of
// the text, which the next read then reports.
std::expected<bool, std::string> StrictJsonReader::read_null_for_option() {
  auto p = skip_ws();
  if (p && *p == 'n') {
    ++i_;
    if (auto r = parse_ident("ull"); !r) return out(r.error());
    return true;
  }
  return false;
}

std::expected<std::string, std::string> StrictJsonReader::read_string() {
  auto p = skip_ws();
  if (!p) return out(error_peek(kEofValue));
  if (*p == '"') {
    ++i_;
    auto s = parse_str();
    if (!s) return out(s.error());
    return std::move(*s);
  }
  // A well-formed value of another type gives a mismatch text: 5 yields "invalid type: integer
  // `5`, expected a string". A malformed one gives its own syntax error.
  auto msg = invalid_type_here("a string");
  if (!msg) return out(msg.error());
  return out(fix(Error{*msg, false}));
}

// Accepts an object, matched by key, or an array, matched by position in the field table. The
// callback must consume exactly one value through the reader it is given, because the loops expect
// a comma or closing bracket right after it.
std::expected<void, std::string> StrictJsonReader::read_record(std::string_view record_name,
                                                               std::span<const Field> fields,
                                                               const FieldReader& read_field) {
  auto p = skip_ws();
  if (!p) return out(error_peek(kEofValue));
  if (*p == '{') {
    ++i_;
    std::vector<bool> seen(fields.size(), false);
    auto visit = [&]() -> Result {
      bool first = true;
      for (;;) {
        auto q = skip_ws();
        if (!q) return std::unexpected(error_peek(kEofObject));
        // The brace stays unread so that end_map can consume it.
        if (*q == '}') break;
        if (!first) {
          if (*q != ',') return std::unexpected(error_peek(kExpectedObjectCommaOrEnd));
          ++i_;
          q = skip_ws();
          if (!q) return std::unexpected(error_peek(kEofValue));
        }
        first = false;
        if (*q == '}') return std::unexpected(error_peek(kTrailingComma));
        if (*q != '"') return std::unexpected(error_peek(kKeyMustBeString));
        ++i_;
        auto key = parse_str();
        if (!key) return std::unexpected(key.error());
        // An index equal to the table's size marks an unknown key. Its value is skipped, and it
        // may occur repeatedly, since only known fields are tracked in seen.
        size_t index = fields.size();
        for (size_t k = 0; k < fields.size(); ++k)
          if (fields[k].name == *key) index = k;
        if (index < fields.size() && seen[index])
          return std::unexpected(Error{"duplicate field `" + std::string(fields[index].name) + "`", false});
        auto colon = skip_ws();
        if (!colon) return std::unexpected(error_peek(kEofObject));
        if (*colon != ':') return std::unexpected(error_peek(kExpectedColon));
        ++i_;
        if (index == fields.size()) {
          if (auto r = ignore_value(); !r) return r;
          continue;
        }
        seen[index] = true;
        // The callback's error is already a finished message, so it is flagged the same way as one
        // that contains its place.
        if (auto r = read_field(index, *this); !r) return std::unexpected(Error{r.error(), true});
      }
      // Missing fields are looked for only after the closing brace is seen, and the first in table
      // order is reported.
      for (size_t k = 0; k < fields.size(); ++k)
        if (fields[k].required && !seen[k])
          return std::unexpected(Error{"missing field `" + std::string(fields[k].name) + "`", false});
      return {};
    };
    auto visited = visit();
    // Runs even if visit failed, so the cursor may still move past the brace before fix is called.
    // The error from visit takes precedence over the one from here.
    auto ended = end_map();
    if (!visited) return out(fix(visited.error()));
    if (!ended) return out(fix(ended.error()));
    return {};
  }
  if (*p == '[') {
    ++i_;
    auto visit = [&]() -> Result {
      // Every field needs an element here, whether or not it is marked required.
      for (size_t k = 0; k < fields.size(); ++k) {
        auto q = skip_ws();
        if (!q) return std::unexpected(error_peek(kEofList));
        bool done = *q == ']';
        if (!done && k > 0) {
          if (*q != ',') return std::unexpected(error_peek(kExpectedListCommaOrEnd));
          ++i_;
          q = skip_ws();
          if (!q) return std::unexpected(error_peek(kEofValue));
          if (*q == ']') return std::unexpected(error_peek(kTrailingComma));
        }
        if (done) {
          // k elements were read before the array closed. With two fields, ["x"] gives "invalid
          // length 1" and an expected count of "2 elements".
          std::string expected = std::string(record_name) + " with " + std::to_string(fields.size()) +
                                 (fields.size() == 1 ? " element" : " elements");
          return std::unexpected(Error{"invalid length " + std::to_string(k) + ", expected " + expected, false});
        }
        if (auto r = read_field(k, *this); !r) return std::unexpected(Error{r.error(), true});
      }
      return {};
    };
    auto visited = visit();
    auto ended = end_seq();
    if (!visited) return out(fix(visited.error()));
    if (!ended) return out(fix(ended.error()));
    return {};
  }
  auto msg = invalid_type_here(record_name);
  if (!msg) return out(msg.error());
  return out(fix(Error{*msg, false}));
}

std::expected<void, std::string> StrictJsonReader::end() {
  if (skip_ws()) return out(error_peek(kTrailingCharacters));
  return {};
}

// Returns true if a record was read and false for null. Fields are handed to the callback as they
// are met, so an error found later in the text can come after some have been stored.
std::expected<bool, std::string> StrictJsonReader::read_optional_record(std::string_view text,
                                                                        std::string_view record_name,
                                                                        std::span<const Field> fields,
                                                                        const FieldReader& read_field) {
  StrictJsonReader reader(text);
  auto null = reader.read_null_for_option();
  if (!null) return std::unexpected(null.error());
  if (!*null) {
    if (auto r = reader.read_record(record_name, fields, read_field); !r) return std::unexpected(r.error());
  }
  if (auto r = reader.end(); !r) return std::unexpected(r.error());
  return !*null;
}

}  // namespace velmora::core
