// The page's arguments, from the JSON text its bridge script sends.
#include <cmath>
#include <cstdlib>

#include "bridge/bridge.hpp"
#include "velmora/core/json_depth.hpp"

namespace velmora::bridge {
namespace {

std::optional<unsigned> hex4(std::string_view t, size_t at) {
  if (at + 4 > t.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    const char c = t[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + unsigned(d);
  }
  return v;
}

// The text with every escape of a lone surrogate (one half of a pair without the other, as the
// page's slice of a text can leave) written as U+FFFD, which is what the page's own encoder makes
// of one; nothing when the text holds none.
std::optional<std::string> lone_surrogates_replaced(std::string_view t) {
  std::string out;
  size_t copied = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= t.size()) continue;
    if (t[i + 1] != 'u') {
      ++i;
      continue;
    }
    auto u = hex4(t, i + 2);
    if (!u) continue;  // left for the parser to report
    if (*u >= 0xd800 && *u <= 0xdbff) {
      auto low = i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' ? hex4(t, i + 8) : std::nullopt;
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        i += 11;
        continue;
      }
    } else if (*u < 0xdc00 || *u > 0xdfff) {
      i += 5;
      continue;
    }
    out.append(t.substr(copied, i - copied));
    out += "\\ufffd";
    copied = i + 6;
    i += 5;
  }
  if (copied == 0) return std::nullopt;
  out.append(t.substr(copied));
  return out;
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From an opening quote to just past its closing one (npos when it does not close).
size_t string_end(std::string_view t, size_t at) {
  for (size_t k = at + 1; k < t.size(); ++k) {
    if (t[k] == '\\') {
      ++k;
    } else if (t[k] == '"') {
      return k + 1;
    }
  }
  return std::string_view::npos;
}

// The members of a JSON object as key text and value text, in order; nothing when the text is no
// object (values are only delimited here, and read one by one afterwards).
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> object_members(std::string_view t) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < t.size() && is_ws(t[i])) ++i;
  };
  skip_ws();
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  skip_ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip_ws();
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      const size_t key_end = string_end(t, i);
      if (key_end == std::string_view::npos) return std::nullopt;
      std::string_view key = t.substr(i, key_end - i);
      i = key_end;
      skip_ws();
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      ++i;
      skip_ws();
      const size_t start = i;
      size_t depth = 0;
      for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
          i = string_end(t, i);
          if (i == std::string_view::npos) return std::nullopt;
          --i;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        } else if ((c == ',' || c == '}') && depth == 0) {
          break;
        }
      }
      if (i >= t.size()) return std::nullopt;
      size_t end = i;
      while (end > start && is_ws(t[end - 1])) --end;
      members.emplace_back(key, t.substr(start, end - start));
      if (t[i++] == '}') break;
    }
  }
  skip_ws();
  if (i != t.size()) return std::nullopt;
  return members;
}

// The first number in a JSON text too large for any number the page has (such as 1E400).
std::optional<std::string_view> number_out_of_range(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      i = string_end(t, i);
      if (i == std::string_view::npos) return std::nullopt;
      --i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < t.size() && std::string_view("0123456789+-.eE").find(t[end]) != std::string_view::npos) ++end;
    const std::string number(t.substr(i, end - i));
    if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return t.substr(i, end - i);
    i = end - 1;
  }
  return std::nullopt;
}

// Why a JSON text does not read, in the JSON reader's words without its own prefix.
std::string why_unreadable(std::string_view t) {
  if (auto n = number_out_of_range(t)) return "invalid value: number `" + std::string(*n) + "` is out of range";
  try {
    Json parsed = Json::parse(t);
    if (!parsed.is_discarded()) return "the value could not be read";
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
  }
  return "the value could not be read";
}

Json unreadable(std::string reason) { return Json::binary(Json::binary_t::container_type(reason.begin(), reason.end())); }

}  // namespace

Json read_call_args(std::string_view text) {
  if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) return Json::object();  // no arguments sent
  Json whole = core::parse_json_or_discarded<Json>(text);
  if (!whole.is_discarded()) return whole;
  const auto repaired = lone_surrogates_replaced(text);
  const std::string_view t = repaired ? std::string_view(*repaired) : text;
  if (repaired) {
    whole = core::parse_json_or_discarded<Json>(t);
    if (!whole.is_discarded()) return whole;
  }
  // One value the JSON reader refuses spoils only its own argument: the others are read, and
  // the command names what is wrong once it asks for that one.
  auto members = object_members(t);
  if (!members) return unreadable("the arguments are not a JSON object: " + why_unreadable(t));
  Json args = Json::object();
  for (const auto& [key_text, value_text] : *members) {
    Json key = core::parse_json_or_discarded<Json>(key_text);
    if (!key.is_string()) return unreadable("the arguments are not a JSON object: " + why_unreadable(t));
    Json value = core::parse_json_or_discarded<Json>(value_text);
    args[key.get<std::string>()] = value.is_discarded() ? unreadable(why_unreadable(value_text)) : std::move(value);
  }
  return args;
}

}  // namespace velmora::bridge
