#include "markdown_chat/transcript.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "velmora/core/yaml.hpp"

// The front matter of a transcript: written with the one YAML writer, read by a quick reader
// of the plain one-line form the writer emits, else by the YAML reader.

namespace velmora::markdown_chat {

namespace yaml = core::yaml;

std::string render_frontmatter_yaml(const ChatFrontmatter& f) {
  std::string out;
  // Values that are not texts, written as they are.
  auto value = [&](std::string_view key, std::string_view written) {
    out += key;
    out += ": ";
    out += written;
    out += '\n';
  };
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  out += yaml::entry("chatId", f.chat_id);
  out += yaml::entry("title", f.title);
  out += yaml::entry("createdAt", f.created_at);
  out += yaml::entry("updatedAt", f.updated_at);
  if (f.search_experience) out += yaml::entry("searchExperience", *f.search_experience);
  if (f.search_enabled) value("searchEnabled", boolean(*f.search_enabled));
  if (f.category_path) {
    if (f.category_path->empty()) {
      value("categoryPath", "[]");
    } else {
      out += "categoryPath:\n";
      for (const auto& segment : *f.category_path) out += yaml::item(segment);
    }
  }
  if (f.category_path_manual) value("categoryPathManual", boolean(*f.category_path_manual));
  if (f.category_auto_at_user_turns) value("categoryAutoAtUserTurns", std::to_string(*f.category_auto_at_user_turns));
  if (f.schedule_hub) value("scheduleHub", boolean(*f.schedule_hub));
  return out;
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

namespace {

// libyaml takes time quadratic in the nesting of flow collections (a title of 117 KiB of "["
// took 40 s), and the chat list reads every front matter: a front matter whose flow collections
// nest deeper than any chat of ours can is refused before the parser sees it, and the chat shows
// as damaged. There is no bound on the size: the program itself writes titles of any length.
constexpr size_t kMaxFlowDepth = 32;

// The deepest nesting of flow collections, as a YAML reader meets them. Brackets only open a
// flow collection where a value starts; in block context the rest of a plain scalar's line, a
// quoted scalar and the lines of a block scalar ("|", ">") are text, whatever brackets they hold
// (the program writes all three). Inside a flow collection every bracket outside a quoted
// scalar counts, so the count is never below the parser's.
size_t flow_depth(std::string_view t) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = t.size();
  size_t deepest = 0;
  auto line_end = [&](size_t at) { return std::min(n, t.find('\n', at)); };
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto blank_or_end = [&](size_t at) { return at >= n || blank(t[at]) || t[at] == '\n' || t[at] == '\r'; };
  // After the opening quote's index: the index just past the closing quote (or the end).
  auto skip_quoted = [&](size_t at) {
    const char q = t[at];
    for (size_t k = at + 1; k < n; ++k) {
      if (q == '"' && t[k] == '\\') {
        ++k;
      } else if (t[k] == q) {
        if (q == '\'' && k + 1 < n && t[k + 1] == '\'') {
          ++k;
        } else {
          return k + 1;
        }
      }
    }
    return n;
  };
  // From an opening bracket to just past the bracket that closes it.
  auto flow = [&](size_t at) {
    size_t depth = 1;
    deepest = std::max<size_t>(deepest, 1);
    char before = '[';
    for (size_t k = at + 1; k < n; ++k) {
      const char c = t[k];
      if ((c == '\'' || c == '"') && (before == '\n' || blank(before) || before == '[' || before == '{' || before == ',')) {
        k = skip_quoted(k) - 1;
        before = c;
        continue;
      }
      if (c == '#' && (before == '\n' || blank(before))) {
        k = line_end(k) - 1;
        before = '\n';
        continue;
      }
      if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
      if ((c == ']' || c == '}') && --depth == 0) return k + 1;
      before = c;
    }
    return n;
  };
  size_t block_owner = npos;     // after a block scalar's indicator: the column of the node holding it
  size_t block_indent = npos;    // its lines' indentation (known once its first line is met)
  for (size_t i = 0; i < n;) {
    size_t eol = line_end(i);
    size_t indent = 0;
    while (i + indent < eol && t[i + indent] == ' ') ++indent;
    if (block_owner != npos) {
      const bool empty = i + indent == eol || t.substr(i + indent, eol - i - indent).find_first_not_of(" \t\r") == npos;
      if (empty) {
        i = eol + 1;
        continue;
      }
      if (block_indent == npos) block_indent = indent > block_owner ? indent : npos - 1;
      if (indent >= block_indent) {
        i = eol + 1;
        continue;
      }
      block_owner = block_indent = npos;
    }
    bool value_start = true;
    size_t owner = indent, token = indent;
    for (size_t j = i + indent; j < eol;) {
      const char c = t[j];
      if (value_start) {
        if (blank(c)) {
          ++j;
        } else if ((c == '-' || c == '?' || c == ':') && blank_or_end(j + 1)) {
          if (c == '-') owner = j - i;
          ++j;
        } else if (c == '[' || c == '{') {
          j = flow(j);
          eol = std::max(eol, line_end(j));
          value_start = false;
        } else if (c == '\'' || c == '"') {
          token = j - i;
          j = skip_quoted(j);
          eol = std::max(eol, line_end(j));
          value_start = false;
        } else if (c == '|' || c == '>') {
          block_owner = owner;
          for (size_t k = j + 1; k < eol && !blank(t[k]); ++k)
            if (t[k] >= '1' && t[k] <= '9') block_indent = owner + size_t(t[k] - '0');
          break;
        } else if (c == '#') {
          break;
        } else if (c == '&' || c == '!') {
          while (j < eol && !blank(t[j])) ++j;  // an anchor or a tag before the value
        } else {
          token = j - i;
          value_start = false;
          ++j;
        }
        continue;
      }
      // In a plain scalar or after a quoted one: ": " starts a mapping's value, " #" a comment.
      if (c == ':' && blank_or_end(j + 1)) {
        value_start = true;
        owner = token;
      } else if (c == '#' && j > i && blank(t[j - 1])) {
        break;
      }
      ++j;
    }
    i = eol + 1;
  }
  return deepest;
}

}  // namespace

std::expected<ChatFrontmatter, std::string> read_frontmatter_with_yaml_parser(std::string_view yaml_text) {
  if (flow_depth(yaml_text) > kMaxFlowDepth) return std::unexpected(std::string("front matter too deeply nested"));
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
    using yaml::store;
    switch (index) {
      case 0: return store(r.read_string(), f.chat_id);
      case 1: return store(r.read_string(), f.title);
      case 2: return store(r.read_string(), f.created_at);
      case 3: return store(r.read_string(), f.updated_at);
      case 4: return store(r.read_optional(&Reader::read_string), f.search_experience);
      case 5: return store(r.read_optional(&Reader::read_bool), f.search_enabled);
      case 6: return store(r.read_optional(&Reader::read_string_list), f.category_path);
      case 7: return store(r.read_optional(&Reader::read_bool), f.category_path_manual);
      case 8: return store(r.read_optional(&Reader::read_i32), f.category_auto_at_user_turns);
      case 9: return store(r.read_optional(&Reader::read_bool), f.schedule_hub);
    }
    return {};
  };
  auto r = yaml::read_document(yaml_text, [&](Reader& reader) {
    return reader.read_record("struct ChatFrontmatter", fields, read_field);
  });
  if (!r) return std::unexpected(r.error().text());
  return f;
}

}  // namespace velmora::markdown_chat
