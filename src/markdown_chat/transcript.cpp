#include "markdown_chat/transcript.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "markdown_chat/yaml_read.hpp"
#include "velmora/core/rfc3339.hpp"
#include "velmora/core/text.hpp"

namespace velmora::markdown_chat {
namespace {

constexpr std::string_view kHeader =
    "# Velmora conversation\n\nEach message uses `## role \xc2\xb7 message-id \xc2\xb7 ISO-8601`, then a tilde "
    "fence with the raw text.\n\n";
constexpr std::string_view kDot = " \xc2\xb7 ";

// ---- scalar analysis (which YAML styles can hold a text unchanged) ----

size_t char_width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) return 2;
  if ((c & 0xf0) == 0xe0) return 3;
  if ((c & 0xf8) == 0xf0) return 4;
  return 1;
}

bool at(std::string_view s, size_t i, char c) { return i < s.size() && s[i] == c; }

bool is_break_at(std::string_view s, size_t i) { return at(s, i, '\n'); }

bool is_space_at(std::string_view s, size_t i) { return at(s, i, ' '); }

bool is_blankz_at(std::string_view s, size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
         (s.substr(i).starts_with("\xc2\x85")) || s.substr(i).starts_with("\xe2\x80\xa8") ||
         s.substr(i).starts_with("\xe2\x80\xa9");
}

// Characters written as themselves in any style; everything else forces double quotes with
// escapes. Line feeds count as printable (they choose the block style instead); other line
// breaks (CR, NEL, LS, PS), tabs, controls, the BOM and non-characters do not.
bool is_printable_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == 0x0a) return true;
  if (c >= 0x20 && c <= 0x7e) return true;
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

struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = s.starts_with("---") || s.starts_with("...");
  bool line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool preceded_by_ws = true;
  bool previous_space = false, previous_break = false;
  size_t i = 0;
  bool followed_by_ws = is_blankz_at(s, char_width(static_cast<unsigned char>(s[0])));
  while (i < s.size()) {
    char c = s[i];
    size_t w = char_width(static_cast<unsigned char>(c));
    if (i == 0) {
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(c) != std::string_view::npos) block_indicators = true;
      if ((c == '?' || c == ':') && followed_by_ws) block_indicators = true;
      if (c == '-' && followed_by_ws) block_indicators = true;
    } else {
      if (c == ':' && followed_by_ws) block_indicators = true;
      if (c == '#' && preceded_by_ws) block_indicators = true;
    }
    if (!is_printable_at(s, i)) special = true;
    if (is_break_at(s, i)) line_breaks = true;
    if (is_space_at(s, i)) {
      if (i == 0) leading_space = true;
      if (i + w == s.size()) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break_at(s, i)) {
      if (i == 0) leading_break = true;
      if (i + w == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_ws = is_blankz_at(s, i);
    i += w;
    if (i < s.size()) followed_by_ws = is_blankz_at(s, i + char_width(static_cast<unsigned char>(s[i])));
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

// Whether a plain scalar of this text would read back as something other than text.
bool reads_as_non_text(std::string_view v) {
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
  if (digits == 0) return false;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    size_t exp = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == f.size();
}

std::string double_quoted(std::string_view s) {
  std::string out = " \"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = char_width(c);
    bool bom = s.substr(i).starts_with("\xef\xbb\xbf");
    bool brk = c == '\n' || c == '\r' || s.substr(i).starts_with("\xc2\x85") ||
               s.substr(i).starts_with("\xe2\x80\xa8") || s.substr(i).starts_with("\xe2\x80\xa9");
    if (!is_printable_at(s, i) || bom || brk || c == '"' || c == '\\') {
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

std::string literal(std::string_view s) {
  std::string out = " |";
  if (s[0] == ' ' || s[0] == '\n') out += '2';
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
      if (breaks) out += "  ";
      out += c;
      breaks = false;
    }
  }
  return out;
}

// The first "\n" + fence + "\n" at or after `from`, found by its tildes (rare in text) rather
// than its line feeds (on every line).
size_t find_fence_line(std::string_view text, size_t from, std::string_view fence) {
  size_t pos = from + 1;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '~', text.size() - pos);
    if (!hit) return std::string_view::npos;
    size_t t = size_t(static_cast<const char*>(hit) - text.data());
    size_t run = t;
    while (run < text.size() && text[run] == '~') ++run;
    if (text[t - 1] == '\n' && run - t == fence.size() && run < text.size() && text[run] == '\n') return t - 1;
    pos = run + 1;
  }
  return std::string_view::npos;
}

// Whether `text` holds a run of at least three tildes.
bool has_tilde_run(std::string_view text) {
  size_t pos = 0;
  while (pos + 3 <= text.size()) {
    const void* hit = std::memchr(text.data() + pos, '~', text.size() - pos);
    if (!hit) return false;
    size_t t = size_t(static_cast<const char*>(hit) - text.data());
    if (t + 3 <= text.size() && text[t + 1] == '~' && text[t + 2] == '~') return true;
    pos = t + 1;
  }
  return false;
}

bool is_hex_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

std::string yaml_scalar(std::string_view text) {
  enum class S { Plain, Single, Double, Literal } style;
  style = text.find('\n') != std::string_view::npos ? S::Literal : reads_as_non_text(text) ? S::Single : S::Plain;
  Analysis a = analyze(text);
  if (style == S::Plain && !a.block_plain_allowed) style = S::Single;
  if (style == S::Single && !a.single_quoted_allowed) style = S::Double;
  if (style == S::Literal && !a.block_allowed) style = S::Double;
  switch (style) {
    case S::Plain: return " " + std::string(text);
    case S::Single: {
      std::string out = " '";
      for (char c : text) {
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

std::string render_frontmatter_yaml(const ChatFrontmatter& f) {
  std::string out;
  auto entry = [&](std::string_view key, const std::string& value_fragment) {
    out += key;
    out += ':';
    out += value_fragment;
    if (out.back() != '\n') out += '\n';
  };
  auto boolean = [](bool b) { return std::string(b ? " true" : " false"); };
  entry("chatId", yaml_scalar(f.chat_id));
  entry("title", yaml_scalar(f.title));
  entry("createdAt", yaml_scalar(f.created_at));
  entry("updatedAt", yaml_scalar(f.updated_at));
  if (f.search_experience) entry("searchExperience", yaml_scalar(*f.search_experience));
  if (f.search_enabled) entry("searchEnabled", boolean(*f.search_enabled));
  if (f.category_path) {
    if (f.category_path->empty()) {
      entry("categoryPath", " []");
    } else {
      out += "categoryPath:\n";
      for (const auto& segment : *f.category_path) {
        out += '-';
        out += yaml_scalar(segment);
        if (out.back() != '\n') out += '\n';
      }
    }
  }
  if (f.category_path_manual) entry("categoryPathManual", boolean(*f.category_path_manual));
  if (f.category_auto_at_user_turns) entry("categoryAutoAtUserTurns", " " + std::to_string(*f.category_auto_at_user_turns));
  if (f.schedule_hub) entry("scheduleHub", boolean(*f.schedule_hub));
  return out;
}

std::string choose_fence(std::string_view content) {
  // Without three tildes in a row anywhere, no rule can refuse the shortest fence.
  if (!has_tilde_run(content)) return "~~~";
  std::string_view lead_trimmed = core::trim_unicode_start(content);
  std::string candidate = "~~";
  // Lengths past 40 are only needed by contents made to defeat every shorter fence; a longer
  // fence always exists because the content is finite.
  for (;;) {
    candidate += '~';
    std::string inner = "\n" + candidate + "\n";
    if (content.find(inner) != std::string_view::npos) continue;
    if (content.ends_with("\n" + candidate)) continue;
    if (lead_trimmed.starts_with(candidate)) continue;
    return candidate;
  }
}

std::string render_chat_markdown(const ChatFrontmatter& front, const std::vector<ChatMessage>& messages) {
  size_t estimate = 1024;
  for (const auto& m : messages) estimate += m.content.size() + m.role.size() + m.id.size() + 64;
  std::string out;
  out.reserve(estimate);
  out += "---\n";
  out += render_frontmatter_yaml(front);
  out += "---\n\n";
  out += kHeader;
  for (const auto& m : messages) {
    std::string fence = choose_fence(m.content);
    out += "## ";
    out += m.role;
    out += kDot;
    out += m.id;
    out += kDot;
    out += core::ms_to_iso(m.timestamp);
    out += "\n\n";
    out += fence;
    out += '\n';
    out += m.content;
    out += '\n';
    out += fence;
    out += "\n\n";
  }
  return out;
}

bool is_readable_role(std::string_view role) { return role == "user" || role == "assistant" || role == "system"; }

bool is_readable_message_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (char c : id)
    if (!is_hex_or_dash(c)) return false;
  return true;
}

void sort_messages(std::vector<ChatMessage>& messages) {
  std::stable_sort(messages.begin(), messages.end(),
                   [](const ChatMessage& a, const ChatMessage& b) { return a.timestamp < b.timestamp; });
}

nlohmann::ordered_json ChatMessage::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["role"] = role;
  j["content"] = content;
  j["timestamp"] = timestamp;
  return j;
}

namespace {

// A one-line plain scalar that every YAML reader takes as exactly these characters: no
// indicator at its start, no ": " or " #" inside, no trailing space, only characters that are
// printable and no line break of any kind.
bool is_simple_plain(std::string_view v) {
  if (v.empty() || v.back() == ' ') return false;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  const size_t n = v.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (i == 0 && !alnum) return false;
      if (c < 0x20 || c == 0x7f || c == '#' || c == '[' || c == ']' || c == '{' || c == '}') return false;
      if (c == ':' && (i + 1 == n || p[i + 1] == ' ')) return false;
      ++i;
      continue;
    }
    uint32_t cp;
    size_t w;
    if (c >= 0xc2 && c < 0xe0) {
      w = 2;
      cp = c & 0x1fu;
    } else if (c >= 0xe0 && c < 0xf0) {
      w = 3;
      cp = c & 0x0fu;
    } else if (c >= 0xf0 && c < 0xf5) {
      w = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + w > n) return false;
    for (size_t k = 1; k < w; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3fu);
    }
    if (cp < 0xa0 || (w == 3 && cp < 0x800) || (w == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff || cp == 0xfffe ||
        cp == 0xffff)
      return false;
    i += w;
  }
  return true;
}

}  // namespace

std::optional<ChatFrontmatter> read_simple_frontmatter(std::string_view yaml) {
  enum Kind { Text, OptionalText, Bool, Int, List };
  struct Key {
    std::string_view name, alias;
    Kind kind;
  };
  static constexpr Key keys[] = {
      {"chatId", "chat_id", Text},
      {"title", "", Text},
      {"createdAt", "created_at", Text},
      {"updatedAt", "updated_at", Text},
      {"searchExperience", "search_experience", OptionalText},
      {"searchEnabled", "search_enabled", Bool},
      {"categoryPath", "category_path", List},
      {"categoryPathManual", "category_path_manual", Bool},
      {"categoryAutoAtUserTurns", "category_auto_at_user_turns", Int},
      {"scheduleHub", "schedule_hub", Bool},
  };
  ChatFrontmatter f;
  bool seen[std::size(keys)] = {};
  std::vector<std::string>* open_list = nullptr;  // the category list whose items may follow
  size_t start = 0;
  while (start <= yaml.size()) {
    size_t end = yaml.find('\n', start);
    if (end == std::string_view::npos) end = yaml.size();
    std::string_view line = yaml.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("- ")) {
      if (!open_list) return std::nullopt;
      std::string_view item = line.substr(2);
      if (!is_simple_plain(item)) return std::nullopt;
      open_list->emplace_back(item);
      continue;
    }
    if (open_list && open_list->empty()) return std::nullopt;  // "key:" with nothing under it
    open_list = nullptr;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    size_t k = 0;
    while (k < std::size(keys) && keys[k].name != name && (keys[k].alias.empty() || keys[k].alias != name)) ++k;
    if (k == std::size(keys) || seen[k]) return std::nullopt;
    seen[k] = true;
    if (rest.empty()) {
      if (keys[k].kind != List) return std::nullopt;
      f.category_path.emplace();
      open_list = &*f.category_path;
      continue;
    }
    if (!rest.starts_with(' ')) return std::nullopt;
    std::string_view v = rest.substr(1);
    if (keys[k].kind == List) {
      if (v != "[]") return std::nullopt;
      f.category_path.emplace();
      continue;
    }
    if (!is_simple_plain(v)) return std::nullopt;
    if (v == "null" || v == "Null" || v == "NULL") return std::nullopt;
    switch (keys[k].kind) {
      case Text:
      case OptionalText: {
        std::string* out[] = {&f.chat_id, &f.title, &f.created_at, &f.updated_at};
        if (k < 4) {
          out[k]->assign(v);
        } else {
          f.search_experience.emplace(v);
        }
        break;
      }
      case Bool: {
        if (v != "true" && v != "false") return std::nullopt;
        bool b = v == "true";
        if (k == 5) f.search_enabled = b;
        if (k == 7) f.category_path_manual = b;
        if (k == 9) f.schedule_hub = b;
        break;
      }
      case Int: {
        if (v.size() > 9 || (v.size() > 1 && v[0] == '0')) return std::nullopt;
        int32_t n = 0;
        for (char c : v) {
          if (c < '0' || c > '9') return std::nullopt;
          n = n * 10 + (c - '0');
        }
        f.category_auto_at_user_turns = n;
        break;
      }
      case List: break;
    }
  }
  if (open_list && open_list->empty()) return std::nullopt;
  for (size_t k = 0; k < 4; ++k)
    if (!seen[k]) return std::nullopt;  // the full reader names what is missing
  return f;
}

std::expected<ChatFrontmatter, std::string> parse_frontmatter_yaml(std::string_view yaml_text) {
  if (auto simple = read_simple_frontmatter(yaml_text)) return std::move(*simple);
  return read_frontmatter_with_yaml_parser(yaml_text);
}

std::expected<ChatFrontmatter, std::string> read_frontmatter_with_yaml_parser(std::string_view yaml_text) {
  using yaml::Reader;
  static const std::array<Reader::Field, 10> fields{{
      {"chatId", {"chat_id"}, true},
      {"title", {}, true},
      {"createdAt", {"created_at"}, true},
      {"updatedAt", {"updated_at"}, true},
      {"searchExperience", {"search_experience"}, false},
      {"searchEnabled", {"search_enabled"}, false},
      {"categoryPath", {"category_path"}, false},
      {"categoryPathManual", {"category_path_manual"}, false},
      {"categoryAutoAtUserTurns", {"category_auto_at_user_turns"}, false},
      {"scheduleHub", {"schedule_hub"}, false},
  }};
  ChatFrontmatter f;
  auto read_field = [&](size_t index, Reader& r) -> yaml::Result<void> {
    auto text = [&](std::string& out) -> yaml::Result<void> {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
    auto optional = [&](auto& out, auto read) -> yaml::Result<void> {
      auto present = r.read_present();
      if (!present) return std::unexpected(present.error());
      if (!*present) {
        out.reset();
        return {};
      }
      auto v = read();
      if (!v) return std::unexpected(v.error());
      out = std::move(*v);
      return {};
    };
    switch (index) {
      case 0: return text(f.chat_id);
      case 1: return text(f.title);
      case 2: return text(f.created_at);
      case 3: return text(f.updated_at);
      case 4: return optional(f.search_experience, [&] { return r.read_string(); });
      case 5: return optional(f.search_enabled, [&] { return r.read_bool(); });
      case 6: return optional(f.category_path, [&] { return r.read_string_list(); });
      case 7: return optional(f.category_path_manual, [&] { return r.read_bool(); });
      case 8: return optional(f.category_auto_at_user_turns, [&] { return r.read_i32(); });
      case 9: return optional(f.schedule_hub, [&] { return r.read_bool(); });
    }
    return {};
  };
  auto r = yaml::read_document(yaml_text, [&](Reader& reader) {
    return reader.read_record("struct ChatFrontmatter", fields, read_field);
  });
  if (!r) return std::unexpected(r.error().text());
  return f;
}

namespace {

struct Parts {
  std::string_view yaml;
  std::string_view body;
};

// Front matter and body of a transcript; `storage` keeps a normalised copy alive.
std::expected<Parts, std::string> split_transcript(std::string_view text, std::string& storage) {
  while (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
  // A file saved with CRLF line ends throughout (its first line tells) is read as if it had
  // LF line ends; otherwise its messages could never be closed and would all be lost.
  if (text.starts_with("---\r\n")) {
    storage.clear();
    storage.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      storage += text[i];
    }
    text = storage;
  }
  if (!text.starts_with("---\n")) return std::unexpected(std::string("missing YAML frontmatter"));
  std::string_view rest = text.substr(4);
  size_t close = rest.find("\n---\n");
  if (close == std::string_view::npos) close = rest.find("\n---\r\n");
  if (close == std::string_view::npos) return std::unexpected(std::string("missing closing frontmatter ---"));
  return Parts{rest.substr(0, close), core::trim_unicode_start(rest.substr(close + 5))};
}

}  // namespace

std::expected<ChatFrontmatter, std::string> read_chat_frontmatter(std::string_view text) {
  std::string storage;
  auto parts = split_transcript(text, storage);
  if (!parts) return std::unexpected(parts.error());
  return parse_frontmatter_yaml(parts->yaml);
}

std::expected<void, std::string> scan_messages(std::string_view body,
                                               const std::function<void(const MessageView&)>& on_message) {
  size_t line_start = 0;
  while (line_start < body.size()) {
    size_t line_end = body.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = body.size();
    std::string_view line = body.substr(line_start, line_end - line_start);
    size_t next_line = line_end + 1;

    // "## <role> · <36 hex digits or hyphens> · <time>"
    std::string_view role;
    if (line.starts_with("## ")) {
      for (std::string_view r : {"user", "assistant", "system"}) {
        if (line.substr(3).starts_with(r) && line.substr(3 + r.size()).starts_with(kDot)) {
          role = r;
          break;
        }
      }
    }
    if (role.empty()) {
      line_start = next_line;
      continue;
    }
    std::string_view after_role = line.substr(3 + role.size() + kDot.size());
    if (after_role.size() < 36 + kDot.size() + 1 || !is_readable_message_id(after_role.substr(0, 36)) ||
        !after_role.substr(36).starts_with(kDot)) {
      line_start = next_line;
      continue;
    }
    std::string_view id = after_role.substr(0, 36);
    std::string_view time_text = after_role.substr(36 + kDot.size());

    // The fence line follows after any blank lines.
    size_t p = line_end;
    while (p < body.size() && (body[p] == '\r' || body[p] == '\n')) ++p;
    if (p == body.size()) return std::unexpected(std::string("expected fence after heading"));
    size_t fence_end = body.find('\n', p);
    std::string_view fence = body.substr(p, (fence_end == std::string_view::npos ? body.size() : fence_end) - p);
    if (fence.ends_with('\r')) fence.remove_suffix(1);
    if (fence.size() < 3 || fence.find_first_not_of('~') != std::string_view::npos)
      return std::unexpected(std::string("invalid message fence"));
    if (fence_end == std::string_view::npos) return std::unexpected(std::string("unclosed message fence"));
    size_t closed = find_fence_line(body, fence_end, fence);
    size_t resume = closed + fence.size() + 2;
    if (closed == std::string_view::npos) {
      // A closing fence on the file's last line, its line feed dropped by an editor.
      std::string tail = "\n" + std::string(fence);
      if (body.size() >= fence_end + tail.size() && body.ends_with(tail)) {
        closed = body.size() - tail.size();
        resume = body.size();
      } else {
        return std::unexpected(std::string("unclosed message fence"));
      }
    }
    std::string_view content = core::trim_unicode(body.substr(fence_end, closed - fence_end));

    auto ms = core::parse_iso_ms(time_text);
    if (!ms) return std::unexpected(ms.error());
    on_message(MessageView{id, role, content, *ms});
    // Go on after the closing fence, so that nothing inside a message is read as a heading.
    line_start = resume;
  }
  return {};
}

std::expected<Transcript, std::string> parse_chat_markdown(std::string_view input) {
  std::string storage;
  auto parts = split_transcript(input, storage);
  if (!parts) return std::unexpected(parts.error());
  auto front = parse_frontmatter_yaml(parts->yaml);
  if (!front) return std::unexpected(front.error());
  Transcript t{std::move(*front), {}};
  auto scanned = scan_messages(parts->body, [&](const MessageView& m) {
    t.messages.push_back(ChatMessage{std::string(m.id), std::string(m.role), std::string(m.content), m.timestamp});
  });
  if (!scanned) return std::unexpected(scanned.error());
  sort_messages(t.messages);
  return t;
}

std::expected<TranscriptHead, std::string> read_chat_head(std::string_view text, std::string& storage) {
  auto parts = split_transcript(text, storage);
  if (!parts) return std::unexpected(parts.error());
  auto front = parse_frontmatter_yaml(parts->yaml);
  if (!front) return std::unexpected(front.error());
  TranscriptHead head{std::move(*front), std::nullopt};
  // The latest message; of equal times the one that stands last, as after a stable sort.
  auto scanned = scan_messages(parts->body, [&](const MessageView& m) {
    if (!head.last_message || m.timestamp >= head.last_message->timestamp) head.last_message = m;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return head;
}

}  // namespace velmora::markdown_chat
