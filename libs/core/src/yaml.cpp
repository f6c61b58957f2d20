/*
 * Writes a text as a YAML scalar, in the simplest style that can hold it. scalar() picks a first
 * style from line feeds and from whether the plain text would read as null, a boolean or a number,
 * then analyze() may rule that style out and push the choice on towards double quotes. entry() and
 * item() wrap the result as a mapping entry or a list item that ends with a line feed.
 */
#include "velmora/core/yaml.hpp"

#include <algorithm>
#include <cstdint>

#include "velmora/core/text.hpp"

namespace velmora::core::yaml {
namespace {

// Which styles can hold a text unchanged: the analysis a standard YAML emitter makes.

bool at(std::string_view s, size_t i, char c) { return i < s.size() && s[i] == c; }

bool is_break_at(std::string_view s, size_t i) { return at(s, i, '\n'); }

bool is_space_at(std::string_view s, size_t i) { return at(s, i, ' '); }

// The end of the text counts as blank, so a final ':' is judged like one followed by a space.
bool is_blankz_at(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
         (s.substr(i).starts_with("\xc2\x85")) || s.substr(i).starts_with("\xe2\x80\xa8") ||
         s.substr(i).starts_with("\xe2\x80\xa9");
}

// Characters written as themselves in any style; everything else forces double quotes with
// escapes. Line feeds count as printable (they choose the block style instead); other line
// breaks (CR, NEL, LS, PS), tabs, controls, the BOM and non-characters do not.
bool is_printable_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, so a sequence cut short is compared without reading beyond the
  // view.
  auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == 0x0a) return true;
  if (c >= 0x20 && c <= 0x7e) return true;
  // C2 80 to C2 9F are the C1 control characters, NEL among them.
  if (c == 0xc2) return b(1) >= 0xa0;
  if (c > 0xc2 && c < 0xed) {
    if (c == 0xe2 && b(1) == 0x80 && (b(2) == 0xa8 || b(2) == 0xa9)) return false;  // LS, PS
    return true;
  }
  if (c == 0xed) return b(1) < 0xa0;
  if (c == 0xee) return true;
  if (c == 0xef) return !(b(1) == 0xbb && b(2) == 0xbf) && !(b(1) == 0xbf && (b(2) == 0xbe || b(2) == 0xbf));
  if (c >= 0xf0 && c <= 0xf4) return true;  // outside the BMP (emoji and the like)
  return false;
}

// Each permission starts granted, and analyze() only withdraws them.
struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

Analysis analyze(std::string_view s) {
  Analysis a;
  // The block style is ruled out because literal() reads the first and last characters. scalar()
  // writes an empty text as '' since the plain form would read as null.
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  // These are the document start and end markers, which a plain scalar must not open with.
  bool block_indicators = s.starts_with("---") || s.starts_with("...");
  bool line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool preceded_by_ws = true;
  bool previous_space = false, previous_break = false;
  size_t i = 0;
  // The lookahead stays one character ahead of the loop: it is set here for the first character
  // and at the end of each turn for the next one.
  bool followed_by_ws = is_blankz_at(s, utf8_width(static_cast<unsigned char>(s[0])));
  while (i < s.size()) {
    char c = s[i];
    size_t w = utf8_width(static_cast<unsigned char>(c));
    if (i == 0) {
      // These characters have a meaning in YAML only at the start of a scalar, so "a*b" can stay
      // plain while "*b" cannot.
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) block_indicators = true;
      if ((c == '?' || c == ':') && followed_by_ws) block_indicators = true;
      if (c == '-' && followed_by_ws) block_indicators = true;
    } else {
      // "a: b" would read as a mapping and has to be quoted; "a:b" stays plain.
      if (c == ':' && followed_by_ws) block_indicators = true;
      // "a #b" would lose its end to a comment; "a#b" stays plain.
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    if (!is_printable_at(s, i)) special = true;
    if (is_break_at(s, i)) line_breaks = true;
    if (is_space_at(s, i)) {
      if (i == 0) leading_space = true;
      if (i + w == s.size()) trailing_space = true;
      // In "a\n b" a space follows a line feed. Quoted styles fold such breaks, so only the block
      // and double-quoted styles remain.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break_at(s, i)) {
      if (i == 0) leading_break = true;
      if (i + w == s.size()) trailing_break = true;
      // In "a \nb" a space precedes a line feed, which leaves only double quotes.
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_ws = is_blankz_at(s, i);
    i += w;
    if (i < s.size()) followed_by_ws = is_blankz_at(s, i + utf8_width(static_cast<unsigned char>(s[i])));
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain_allowed = false;
  if (trailing_space) a.block_allowed = false;
  if (break_space) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  if (space_break || special) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks) a.block_plain_allowed = false;
  if (block_indicators) a.block_plain_allowed = false;
  return a;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = utf8_width(c);
    bool bom = s.substr(i).starts_with("\xef\xbb\xbf");
    // is_printable_at accepts a line feed, so it has to be caught here to come out as \n rather
    // than as a real line break.
    bool brk = c == '\n' || c == '\r' || s.substr(i).starts_with("\xc2\x85") ||
               s.substr(i).starts_with("\xe2\x80\xa8") || s.substr(i).starts_with("\xe2\x80\xa9");
    if (!is_printable_at(s, i) || bom || brk || c == '"' || c == '\\') {
      // Decodes the code point by stripping the length bits from the lead byte and adding six bits
      // per continuation byte: C2 85 gives (0x02 << 6) | 0x05 = 0x85, written \N.
      uint32_t v = w == 1 ? c : w == 2 ? (c & 0x1f) : w == 3 ? (c & 0x0f) : (c & 0x07);
      for (size_t k = 1; k < w && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      out += '\\';
      switch (v) {
        case 0x00: out += '0'; break;
        case 0x07: out += 'a'; break;
        case 0x08: out += 'b'; break;
        case 0x09: out += 't'; break;
        case 0x0a: out += 'n'; break;
        case 0x0b: out += 'v'; break;
        case 0x0c: out += 'f'; break;
        case 0x0d: out += 'r'; break;
        case 0x1b: out += 'e'; break;
        case 0x22: out += '"'; break;
        case 0x5c: out += '\\'; break;
        case 0x85: out += 'N'; break;
        case 0xa0: out += '_'; break;
        case 0x2028: out += 'L'; break;
        case 0x2029: out += 'P'; break;
        default: {
          int digits = v <= 0xff ? 2 : v <= 0xffff ? 4 : 8;
          out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) out += "0123456789ABCDEF"[(v >> k) & 0xf];
        }
      }
      i += w;
    } else {
      out.append(s.substr(i, w));
      i += w;
    }
  }
  out += '"';
  return out;
}

// The text must not be empty; scalar() comes here only for texts that contain a line feed.
std::string literal(std::string_view s) {
  std::string out = "|";
  // A reader takes the indentation from the first non-empty line, which a leading space or empty
  // line would upset, so the header names the two columns used below.
  if (s[0] == ' ' || s[0] == '\n') out += '2';
  // The mark after '|' tells the reader how to treat final line feeds: "a\nb" gets '-' (none),
  // "a\n" gets no mark (exactly one), and "a\n\n" or a lone "\n" gets '+' (keep them all).
  if (s.back() != '\n') {
    out += '-';
  } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
    out += '+';
  }
  out += '\n';
  bool breaks = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      breaks = true;
    } else {
      // Indentation is written just before a line's first character, so empty lines stay free of
      // trailing spaces.
      if (breaks) out += "  ";
      out += c;
      breaks = false;
    }
  }
  return out;
}

}  // namespace

// Tells whether a reader could take the unquoted text for null, a boolean or a number; scalar()
// then quotes it.
bool plain_reads_as_non_text(std::string_view v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return true;
  if (v == "true" || v == "True" || v == "TRUE" || v == "false" || v == "False" || v == "FALSE") return true;
  std::string_view body = v;
  if (body.starts_with('+') || body.starts_with('-')) body.remove_prefix(1);
  if (body.size() > 1 && body[0] == '0' &&
      std::all_of(body.begin() + 1, body.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;  // leading zeros: kept as text, but quoted so no reader takes it for a number
  auto all_in = [](std::string_view d, std::string_view set) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
  };
  std::string_view unpositive = v.starts_with('+') ? v.substr(1) : v;
  std::string_view unsigned_part = unpositive.starts_with('-') ? unpositive.substr(1) : unpositive;
  // One leading sign is allowed before a radix prefix, so "-0x1F" matches while "+-0x1F" does not.
  if (!unpositive.starts_with('+') && !(v.starts_with('+') && unpositive.starts_with('-'))) {
    if (unsigned_part.starts_with("0x") && all_in(unsigned_part.substr(2), "0123456789abcdefABCDEF")) return true;
    if (unsigned_part.starts_with("0o") && all_in(unsigned_part.substr(2), "01234567")) return true;
    if (unsigned_part.starts_with("0b") && all_in(unsigned_part.substr(2), "01")) return true;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return true;
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF" || v == ".nan" || v == ".NaN" || v == ".NAN") return true;
  if (v.starts_with('+') && (unpositive.starts_with('+') || unpositive.starts_with('-'))) return false;
  // Decimal integers and floats: [-]digits[.digits][(e|E)[sign]digits], at least one digit.
  std::string_view f = unpositive;
  size_t i = 0;
  if (i < f.size() && f[i] == '-') ++i;
  size_t digits = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++digits;
  if (i < f.size() && f[i] == '.') {
    ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++digits;
  }
  // "-" and "." have no digits and are therefore text, while ".5" and "5." go on as numbers.
  if (digits == 0) return false;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    size_t exp = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover characters make it text: "1.2.3" stops at the second dot, with i = 3 of 5.
  return i == f.size();
}

std::string scalar(std::string_view text) {
  enum class S { Plain, Single, Double, Literal } style;
  // Texts with a line feed start as Literal whatever else they contain.
  style = text.find('\n') != std::string_view::npos ? S::Literal : plain_reads_as_non_text(text) ? S::Single : S::Plain;
  Analysis a = analyze(text);
  // The order of these checks matters: a text may drop from Plain to Single here and from Single
  // to Double on the next line.
  if (style == S::Plain && !a.block_plain_allowed) style = S::Single;
  if (style == S::Single && !a.single_quoted_allowed) style = S::Double;
  if (style == S::Literal && !a.block_allowed) style = S::Double;
  switch (style) {
    case S::Plain: return std::string(text);
    case S::Single: {
      std::string out = "'";
      for (char c : text) {
        // Inside single quotes a quote is written twice, the one escape that style has: 'a becomes
        // '''a'.
        if (c == '\'') out += '\'';
        out += c;
      }
      return out + "'";
    }
    case S::Double: return double_quoted(text);
    case S::Literal: return literal(text);
  }
  return {};
}

namespace {

// `lead` and the text's scalar, ending with one line feed (a block scalar brings its own).
std::string line(std::string lead, std::string_view text) {
  lead += scalar(text);
  // A literal with the '-' mark ends without a line feed and gets one here; adding a second to the
  // others could change a text kept with '+'.
  if (lead.back() != '\n') lead += '\n';
  return lead;
}

}  // namespace

// The key goes out as it stands, without the quoting applied to the text, so it must already be a
// valid plain key.
std::string entry(std::string_view key, std::string_view text) { return line(std::string(key) + ": ", text); }

std::string item(std::string_view text) { return line("- ", text); }

}  // namespace velmora::core::yaml
