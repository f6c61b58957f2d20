#include "velmora/core/yaml.hpp"

#include <charconv>
#include <cstdio>

namespace velmora::core::yaml {
namespace {

// Decodes one UTF-8 sequence at s[i]; malformed bytes come back as themselves (>= 0x80 and
// < 0x100, which the writer escapes).
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return c;
  }
  uint32_t v = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return c;
    }
    v = (v << 6) | (b(i + k) & 0x3f);
  }
  i += n;
  return v;
}

// Characters a plain, single-quoted or block scalar cannot carry exactly: control
// characters (tab included) other than the line feed, DEL, the C1 range, the byte-order mark,
// the non-characters U+FFFE/U+FFFF and the Unicode line and paragraph separators.
bool needs_escape(uint32_t c) {
  if (c == '\n') return false;
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xfeff || c == 0xfffe || c == 0xffff || c == 0x2028 ||
         c == 0x2029;
}

bool has_escapes(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (needs_escape(next_code_point(s, i))) return true;
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

bool looks_like_int(std::string_view s) {
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) return false;
  if (u.starts_with("0x")) return all_of(u.substr(2), is_hex);
  if (u.starts_with("0o")) return all_of(u.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (u.starts_with("0b")) return all_of(u.substr(2), [](char c) { return c == '0' || c == '1'; });
  return all_of(u, is_digit);
}

// A finite float as the reader's number parser takes it: [sign] digits [. digits] [exp],
// [sign] . digits [exp], or the .inf / .nan spellings.
bool looks_like_float(std::string_view s) {
  for (std::string_view special : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
                                   ".NaN", ".NAN"})
    if (s == special) return true;
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < u.size() && is_digit(u[i])) ++i, ++int_digits;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && is_digit(u[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < u.size() && is_digit(u[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == u.size();
}

bool is_blank_or_end(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r';
}

// A single-line, escape-free, non-empty text that a plain scalar can hold in block context.
bool plain_allowed(std::string_view s) {
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  static constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if ((s.front() == '?' || s.front() == ':' || s.front() == '-') && is_blank_or_end(s, 1)) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && is_blank_or_end(s, i + 1)) return false;
    if (s[i] == '#' && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
  }
  return true;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t c = next_code_point(s, i);
    char buf[16];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0a: out += "\\n"; continue;
      case 0x0b: out += "\\v"; continue;
      case 0x0c: out += "\\f"; continue;
      case 0x0d: out += "\\r"; continue;
      case 0x1b: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (needs_escape(c) || (c >= 0x80 && c < 0x100 && i - start == 1)) {
      if (c <= 0xff)
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string literal_block(std::string_view s, int indent) {
  std::string out = "|";
  if (s.front() == ' ' || s.front() == '\n') out += '2';
  if (s.back() != '\n')
    out += '-';
  else if (s.size() == 1 || s[s.size() - 2] == '\n')
    out += '+';
  out += '\n';
  const std::string pad(static_cast<size_t>(indent + 2), ' ');
  bool line_start = true;
  for (char c : s) {
    if (c == '\n') {
      out += '\n';
      line_start = true;
      continue;
    }
    if (line_start) out += pad;
    out += c;
    line_start = false;
  }
  return out;
}

// ---- reading ----

std::string position(const YAML::Mark& m) {
  return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

bool is_plain(const YAML::Node& v) { return v.Tag() == "?"; }

bool is_true(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool is_false(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// The integer value of a plain scalar, when it is one that fits 64 bits.
std::optional<long long> int_value(std::string_view s) {
  if (!looks_like_int(s)) return std::nullopt;
  bool negative = s.starts_with('-');
  std::string_view u = (s.starts_with('-') || s.starts_with('+')) ? s.substr(1) : s;
  int base = 10;
  if (u.starts_with("0x")) base = 16, u.remove_prefix(2);
  else if (u.starts_with("0o")) base = 8, u.remove_prefix(2);
  else if (u.starts_with("0b")) base = 2, u.remove_prefix(2);
  else if (u.size() > 1 && u[0] == '0') return std::nullopt;  // digits that are not a number
  unsigned long long mag = 0;
  auto [p, ec] = std::from_chars(u.data(), u.data() + u.size(), mag, base);
  if (ec != std::errc() || p != u.data() + u.size()) return std::nullopt;
  if (negative) {
    if (mag > 9223372036854775808ull) return std::nullopt;
    return static_cast<long long>(0 - mag);
  }
  if (mag > 9223372036854775807ull) return std::nullopt;
  return static_cast<long long>(mag);
}

std::string float_text(std::string_view s) {
  if (s.ends_with("inf") || s.ends_with("Inf") || s.ends_with("INF")) return s.starts_with('-') ? "-inf" : "inf";
  if (s.ends_with("nan") || s.ends_with("NaN") || s.ends_with("NAN")) return "NaN";
  double d = 0;
  std::string_view u = s.starts_with('+') ? s.substr(1) : s;
  std::from_chars(u.data(), u.data() + u.size(), d);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// What a value is, in the words of the type messages.
std::string describe(const YAML::Node& v) {
  if (v.IsSequence()) return "sequence";
  if (v.IsMap()) return "map";
  if (v.IsNull()) return "unit value";
  const std::string& s = v.Scalar();
  if (!is_plain(v)) return "string " + debug_string(s);
  if (is_true(s) || is_false(s)) return "boolean `" + std::string(is_true(s) ? "true" : "false") + "`";
  if (auto i = int_value(s)) return "integer `" + std::to_string(*i) + "`";
  if (looks_like_float(s)) return "floating point `" + float_text(s) + "`";
  return "string " + debug_string(s);
}

std::string prefixed(std::string_view path, std::string message) {
  if (path.empty()) return message;
  return std::string(path) + ": " + message;
}

}  // namespace

bool plain_reads_as_non_text(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  if (is_true(s) || is_false(s)) return true;
  return looks_like_int(s) || looks_like_float(s);
}

std::string text_scalar(std::string_view text, int indent) {
  const bool escapes = has_escapes(text);
  if (text.find('\n') != std::string_view::npos) {
    // A block keeps the lines exactly unless a line ends in a space or the text cannot be
    // written without escapes.
    if (escapes || text.back() == ' ' || text.find(" \n") != std::string_view::npos) return double_quoted(text);
    return literal_block(text, indent);
  }
  if (escapes) return double_quoted(text);
  if (plain_reads_as_non_text(text) || !plain_allowed(text)) return single_quoted(text);
  return std::string(text);
}

std::string text_entry(std::string_view key, std::string_view text, int indent) {
  std::string out(static_cast<size_t>(indent), ' ');
  out.append(key);
  out += ": ";
  out += text_scalar(text, indent);
  if (out.back() != '\n') out += '\n';
  return out;
}

std::expected<YAML::Node, std::string> load_one_document(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::ParserException& e) {
    return std::unexpected(e.msg + position(e.mark));
  } catch (const YAML::Exception& e) {
    return std::unexpected(e.msg);
  }
  if (docs.empty()) return std::unexpected(std::string("EOF while parsing a value"));
  if (docs.size() > 1)
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  return docs.front();
}

std::string at(std::string message, const YAML::Node& node) { return message + position(node.Mark()); }

std::expected<Record, std::string> Record::open(const YAML::Node& node, std::string_view record_name) {
  if (!node.IsMap()) return std::unexpected(at("invalid type: " + describe(node) + ", expected " + std::string(record_name), node));
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->first.IsScalar() && !it->first.IsNull())
      return std::unexpected(at("invalid type: " + describe(it->first) + ", expected field identifier", it->first));
  }
  Record r;
  r.map_ = node;
  return r;
}

std::expected<std::optional<YAML::Node>, std::string> Record::field(std::initializer_list<std::string_view> names) const {
  std::optional<YAML::Node> found;
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
    bool match = false;
    for (auto n : names) match = match || key == n;
    if (!match) continue;
    if (found) return std::unexpected(at("duplicate field `" + std::string(*names.begin()) + "`", map_));
    found = it->second;
  }
  return found;
}

std::expected<void, std::string> Record::visit(
    std::span<const Field> fields,
    const std::function<std::expected<void, std::string>(size_t, const YAML::Node&)>& read) const {
  std::vector<bool> seen(fields.size(), false);
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key != fields[i].name && (fields[i].alias.empty() || key != fields[i].alias)) continue;
      if (seen[i]) return std::unexpected(at("duplicate field `" + std::string(fields[i].name) + "`", map_));
      seen[i] = true;
      if (auto r = read(i, it->second); !r) return r;
      break;
    }
  }
  return {};
}

std::string Record::missing(std::string_view name) const {
  return at("missing field `" + std::string(name) + "`", map_);
}

std::expected<YAML::Node, std::string> Record::required(std::initializer_list<std::string_view> names) const {
  auto f = field(names);
  if (!f) return std::unexpected(f.error());
  if (!*f) return std::unexpected(at("missing field `" + std::string(*names.begin()) + "`", map_));
  return **f;
}

std::expected<std::string, std::string> Record::as_string(const YAML::Node& v, std::string_view path) {
  if (v.IsScalar()) return v.Scalar();
  // An empty value where text is expected is the empty text (the writer quotes texts that
  // would read as null, so only hand-edited files have a bare ~ or null here).
  if (v.IsNull()) return std::string();
  return std::unexpected(at(prefixed(path, "invalid type: " + describe(v) + ", expected a string"), v));
}

std::expected<std::optional<std::string>, std::string> Record::as_optional_string(const YAML::Node& v,
                                                                                  std::string_view path) {
  if (v.IsNull()) return std::optional<std::string>{};
  auto s = as_string(v, path);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::vector<std::string>, std::string> Record::as_string_list(const YAML::Node& v,
                                                                           std::string_view path) {
  if (!v.IsSequence())
    return std::unexpected(at(prefixed(path, "invalid type: " + describe(v) + ", expected a sequence"), v));
  std::vector<std::string> out;
  size_t i = 0;
  for (auto it = v.begin(); it != v.end(); ++it, ++i) {
    auto s = as_string(*it, std::string(path) + "[" + std::to_string(i) + "]");
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<uint8_t, std::string> Record::as_u8(const YAML::Node& v, std::string_view path) {
  if (v.IsScalar() && is_plain(v)) {
    if (auto i = int_value(v.Scalar())) {
      if (*i >= 0 && *i <= 255) return static_cast<uint8_t>(*i);
      return std::unexpected(at(prefixed(path, "invalid value: integer `" + std::to_string(*i) + "`, expected u8"), v));
    }
  }
  return std::unexpected(at(prefixed(path, "invalid type: " + describe(v) + ", expected u8"), v));
}

}  // namespace velmora::core::yaml
