/*
 * Reads one YAML document into typed values. read_document() uses libyaml to turn the text into a
 * flat list of events, then hands a Reader at the root to the caller's callback, and finally
 * rejects syntax errors and further documents. Readers walk the list through a shared position, so
 * a child Reader moves its parent forward; an alias is read by a separate Reader with its own
 * position at the anchored event. Errors gain a path and a mark on their way up, and the first
 * ones set are kept.
 */
#include "velmora/core/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "velmora/core/strict_json.hpp"

namespace velmora::core::yaml {

// One parsed document, with nesting shown only by start and end events. An alias holds the index
// of its anchored event instead of a copy.
class Document {
 public:
  // Readers hand out pointers to these elements, so the list must be complete before reading
  // starts.
  std::vector<Event> events;
  std::optional<Error> error;  // a parse error after the last event
};

namespace {

constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

std::string mark_text(const Mark& m) {
  return "line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

Mark to_mark(const yaml_mark_t& m) { return Mark{m.index, m.line, m.column}; }

Error parser_error(const yaml_parser_t& p) {
  std::string text = p.problem ? p.problem : "unknown error";
  Mark problem = to_mark(p.problem_mark);
  if (problem.line != 0 || problem.column != 0)
    text += " at " + mark_text(problem);
  else if (p.problem_offset != 0)
    text += " at position " + std::to_string(p.problem_offset);
  if (p.context) {
    text += ", ";
    text += p.context;
    Mark context = to_mark(p.context_mark);
    // The context position is added only where it tells more than the problem's own position.
    if ((context.line != 0 || context.column != 0) &&
        (context.line != problem.line || context.column != problem.column))
      text += " at " + mark_text(context);
  }
  // The text already holds its positions, so the error is final and fixed() and placed() leave it
  // alone.
  return Error::final_text(text);
}

bool is_null_text(std::string_view v) { return v == "~" || v == "null" || v == "Null" || v == "NULL"; }

std::optional<bool> parse_bool(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// Leading zeros followed by digits: text, not a number.
bool digits_but_not_number(std::string_view v) {
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
  // A lone zero, signed or not, is still a number; "007" and "-007" are not.
  if (v.size() <= 1 || v[0] != '0') return false;
  for (char c : v.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// An integer as a signed 128-bit value, or nothing.
std::optional<__int128> parse_radix(std::string_view digits, int radix, bool negative) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 limit = negative ? (unsigned __int128)1 << 127 : ((unsigned __int128)1 << 127) - 1;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return std::nullopt;
    // Letters decode to 10 and up whatever the radix, so this check is what refuses 'a' in a
    // decimal or '8' in an octal number.
    if (d >= radix) return std::nullopt;
    // Tests for overflow before multiplying. With a limit of 127 and radix 10, v = 12 and d = 8
    // give (127 - 8) / 10 = 11, below 12, so 128 is refused; d = 7 gives 12 and 127 passes.
    if (v > (limit - unsigned(d)) / unsigned(radix)) return std::nullopt;
    v = v * unsigned(radix) + unsigned(d);
  }
  return negative ? -(__int128)v : (__int128)v;
}

std::optional<__int128> parse_int(std::string_view v) {
  std::string_view unpositive = v.starts_with('+') ? v.substr(1) : v;
  // "+0x1F" gives 31 and "-0x10" gives -16. When the digits do not fit the radix, control falls
  // through to the decimal parse, which stops at the prefix letter.
  for (auto [prefix, radix] : {std::pair{"0x", 16}, {"0o", 8}, {"0b", 2}}) {
    if (unpositive.starts_with(prefix)) {
      std::string_view rest = unpositive.substr(2);
      if (rest.starts_with('+') || rest.starts_with('-')) return std::nullopt;
      if (auto n = parse_radix(rest, radix, false)) return n;
    }
    if (v.starts_with(std::string("-") + prefix)) {
      if (auto n = parse_radix(v.substr(3), radix, true)) return n;
    }
  }
  if (digits_but_not_number(v)) return std::nullopt;
  // Differing data pointers show that a plus was stripped, so "+-5" and "++5" are refused while
  // "-5" passes.
  if (unpositive.starts_with('+') || (unpositive.starts_with('-') && unpositive.data() != v.data()))
    return std::nullopt;
  bool negative = unpositive.starts_with('-');
  return parse_radix(negative ? unpositive.substr(1) : unpositive, 10, negative);
}

bool is_float_syntax(std::string_view s) {
  // [-]digits[.digits][e[sign]digits] | [-].digits[...] | [-]digits.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on either side of the dot are enough: ".5" and "5." pass, "-" and "." do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_float(std::string_view v) {
  std::string_view unpositive = v;
  if (v.starts_with('+')) {
    unpositive = v.substr(1);
    if (unpositive.starts_with('+') || unpositive.starts_with('-')) return std::nullopt;
  }
  if (unpositive == ".inf" || unpositive == ".Inf" || unpositive == ".INF") return HUGE_VAL;
  if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return -HUGE_VAL;
  // NaN is compared with the whole text, so "+.nan" is no float although "+.inf" is one.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // strtod also takes hex floats, "inf", leading blanks and trailing junk, so the syntax is
  // checked first.
  if (!is_float_syntax(unpositive)) return std::nullopt;
  double d = std::strtod(std::string(unpositive).c_str(), nullptr);
  // A number too large for a double, such as 1e999, turns infinite and is refused; without a tag
  // it then resolves to text.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Builds the digits by hand, lowest first and inserted at the front, because std::to_string has no
// 128-bit overload.
std::string int_text(__int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // Adding 1 before negating avoids overflow at the smallest value. In 8 bits, -128 would go to
  // -127, then 127, then 128 as unsigned.
  unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string s;
  while (u) {
    s.insert(s.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// What a scalar is, as the type messages name it.
struct Resolved {
  enum Kind { Null, Bool, Int, Float, Str } kind;
  bool b = false;
  __int128 i = 0;
  double f = 0;
  // Views the event's value, so a Resolved must not outlive the event it came from.
  std::string_view s;
  std::string found() const {
    switch (kind) {
      case Null: return "unit value";
      case Bool: return b ? "boolean `true`" : "boolean `false`";
      case Int: return "integer `" + int_text(i) + "`";
      case Float: return "floating point `" + debug_float(f) + "`";
      case Str: return "string " + debug_quoted(s);
    }
    return "";
  }
};

// The order decides the type: integers come before floats because a decimal integer also fits the
// float syntax. An integer beyond 128 bits therefore ends as a float.
Resolved resolve_untagged(std::string_view v) {
  if (v.empty() || is_null_text(v)) return {Resolved::Null};
  if (auto b = parse_bool(v)) return {Resolved::Bool, *b};
  if (auto i = parse_int(v)) return {Resolved::Int, false, *i};
  // "007" has valid float syntax, so without this check it would become 7 instead of staying text.
  if (!digits_but_not_number(v))
    if (auto f = parse_float(v)) return {Resolved::Float, false, 0, *f};
  return {Resolved::Str, false, 0, 0, v};
}

// A scalar as its tag and style make it; an error message when a tag's value is malformed.
std::expected<Resolved, std::string> resolve(const Event& e) {
  std::string_view v = e.value;
  if (e.tag) {
    const std::string& tag = *e.tag;
    // A core tag outranks the quoting style: a quoted "5" tagged as an integer resolves to Int.
    if (tag == kBoolTag) {
      if (auto b = parse_bool(v)) return Resolved{Resolved::Bool, *b};
      return std::unexpected("invalid value: string " + debug_quoted(v) + ", expected a boolean");
    }
    if (tag == kIntTag) {
      if (auto i = parse_int(v)) return Resolved{Resolved::Int, false, *i};
      return std::unexpected("invalid value: string " + debug_quoted(v) + ", expected an integer");
    }
    if (tag == kFloatTag) {
      if (auto f = parse_float(v)) return Resolved{Resolved::Float, false, 0, *f};
      return std::unexpected("invalid value: string " + debug_quoted(v) + ", expected a float");
    }
    if (tag == kNullTag) {
      if (v.empty() || is_null_text(v)) return Resolved{Resolved::Null};
      return std::unexpected("invalid value: string " + debug_quoted(v) + ", expected null");
    }
    // A local tag on a plain scalar is ignored and the value is typed by its looks; other tags
    // make it a string.
    if (tag.starts_with('!') && e.style == Style::Plain) return resolve_untagged(v);
    return Resolved{Resolved::Str, false, 0, 0, v};
  }
  if (e.style == Style::Plain) return resolve_untagged(v);
  return Resolved{Resolved::Str, false, 0, 0, v};
}

// The root path "." is replaced rather than extended: "a" under the root gives "a", and "b" under
// that gives "a.b".
std::string child_path(const std::string& parent, std::string_view key) {
  return parent == "." ? std::string(key) : parent + "." + std::string(key);
}

}  // namespace

// Callers at each level apply this as the error rises, and only the first one takes effect, so the
// innermost position survives.
Error Error::fixed(const Mark& mark, const std::string& path) && {
  if (!final_ && !mark_) {
    mark_ = mark;
    path_ = path;
  }
  return std::move(*this);
}

// Like fixed(), but the position is printed even when it is the very start of the text.
Error Error::placed(const Mark& mark, const std::string& path) && {
  if (!final_ && !mark_) {
    mark_ = mark;
    path_ = path;
    always_placed_ = true;
  }
  return std::move(*this);
}

std::string Error::text() const {
  if (final_) return text_;
  std::string out;
  if (mark_ && !path_.empty() && path_ != ".") out = path_ + ": ";
  out += text_;
  if (mark_ && (always_placed_ || mark_->line != 0 || mark_->column != 0)) out += " at " + mark_text(*mark_);
  return out;
}

Result<const Event*> Reader::peek() const {
  // Events before a syntax error stay readable; the parse error comes up only when a Reader runs
  // off the end of the list.
  if (*pos_ < doc_->events.size()) return &doc_->events[*pos_];
  if (doc_->error) return std::unexpected(*doc_->error);
  return std::unexpected(Error::final_text("EOF while parsing a value"));
}

Result<const Event*> Reader::next() {
  auto e = peek();
  if (e) ++*pos_;
  return e;
}

// The caller owns `pos`, which must outlive the returned Reader. The jump counter is shared, so
// the limit covers the whole document.
Result<Reader> Reader::jump(const Event& alias, size_t* pos) {
  // An anchor can enclose its own alias, and nested aliases multiply, so jumps are capped at 100
  // per event: a document of 10 events allows 1000, and the next one fails.
  if (++*jumps_ > doc_->events.size() * 100)
    return std::unexpected(Error::final_text("repetition limit exceeded"));
  *pos = alias.target;
  return Reader(doc_, pos, jumps_, path_);
}

// Returns the error without a position; callers add it with fixed() or placed().
Error Reader::invalid_type(const Event& e, std::string_view expected) const {
  std::string found;
  switch (e.kind) {
    case EventKind::SequenceStart: found = "sequence"; break;
    case EventKind::MappingStart: found = "map"; break;
    case EventKind::Void: return Error::final_text("EOF while parsing a value");
    default: {
      auto r = resolve(e);
      // A value that does not fit its own tag is reported as such, in place of the type mismatch.
      if (!r) return Error::message(r.error());
      found = r->found();
    }
  }
  return Error::message("invalid type: " + found + ", expected " + std::string(expected));
}

// The alias event has already been consumed, so this Reader stays just behind it while a second
// Reader reads the target.
template <class Read>
auto Reader::through_alias(const Event& alias, Read read) -> decltype(read(std::declval<Reader&>())) {
  size_t pos;
  auto r = jump(alias, &pos);
  if (!r) return std::unexpected(r.error());
  auto v = read(*r);
  // Errors that already carry a mark inside the anchored value keep it; the alias's position is
  // only the fallback.
  if (!v) return std::unexpected(std::move(v.error()).fixed(alias.mark, path_));
  return v;
}

// Returns a scalar's text without resolving its type, so an unquoted 5 or null comes back as "5"
// or "null".
Result<std::string> Reader::read_text(std::string_view expected) {
  auto e = next();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  if (ev.kind == EventKind::Alias) return through_alias(ev, [&](Reader& at) { return at.read_text(expected); });
  if (ev.kind == EventKind::Scalar) return ev.value;
  return std::unexpected(invalid_type(ev, expected).fixed(ev.mark, path_));
}

Result<std::string> Reader::read_string() { return read_text("a string"); }

Result<bool> Reader::read_bool() {
  auto e = next();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  if (ev.kind == EventKind::Alias) return through_alias(ev, [&](Reader& at) { return at.read_bool(); });
  // Quoted scalars are not booleans here: "true" in quotes gives a type error.
  if (ev.kind == EventKind::Scalar && ev.style == Style::Plain)
    if (auto b = parse_bool(ev.value)) return *b;
  return std::unexpected(invalid_type(ev, "a boolean").fixed(ev.mark, path_));
}

// `type` is also the wording used in messages: 256 read through read_u8 gives "invalid value:
// integer `256`, expected u8".
Result<int64_t> Reader::read_integer(std::string_view type, int64_t min, int64_t max) {
  auto e = next();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  if (ev.kind == EventKind::Alias)
    return through_alias(ev, [&](Reader& at) { return at.read_integer(type, min, max); });
  if (ev.kind != EventKind::Scalar) return std::unexpected(invalid_type(ev, type).fixed(ev.mark, path_));
  // Going through resolve() means 0x10 is accepted as 16, while a quoted "16" is a string and
  // refused unless tagged as an integer.
  auto r = resolve(ev);
  if (!r) return std::unexpected(Error::message(r.error()).fixed(ev.mark, path_));
  if (r->kind == Resolved::Int) {
    // The comparison is done in 128 bits, before narrowing, so a huge literal cannot wrap into the
    // range.
    if (r->i >= min && r->i <= max) return static_cast<int64_t>(r->i);
    return std::unexpected(Error::message("invalid value: integer `" + int_text(r->i) + "`, expected " +
                                          std::string(type))
                               .fixed(ev.mark, path_));
  }
  return std::unexpected(
      Error::message("invalid type: " + r->found() + ", expected " + std::string(type)).fixed(ev.mark, path_));
}

Result<int32_t> Reader::read_i32() {
  auto n = read_integer("i32", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!n) return std::unexpected(n.error());
  return static_cast<int32_t>(*n);
}

Result<uint8_t> Reader::read_u8() {
  auto n = read_integer("u8", 0, 255);
  if (!n) return std::unexpected(n.error());
  return static_cast<uint8_t>(*n);
}

// Tells whether the next value is something other than null. A null is consumed, but a present
// value is left in place, so after true the caller still has to read or skip it.
Result<bool> Reader::read_present() {
  auto e = peek();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  bool present;
  switch (ev.kind) {
    case EventKind::Alias: {
      size_t pos;
      auto r = jump(ev, &pos);
      if (!r) return std::unexpected(r.error());
      // Looks at the target through a separate position, so this Reader is still at the alias. If
      // the target is present the alias stays for the next read, which jumps again and counts
      // against the limit again.
      auto p = r->read_present();
      if (!p) return p;
      if (!*p) {
        ++*pos_;
        return false;
      }
      return true;
    }
    case EventKind::Scalar:
      // A quoted empty string is present, as is an empty value with a core tag other than null;
      // plain ~ and an empty plain value are not.
      if (ev.style != Style::Plain || (ev.tag && !ev.tag->starts_with('!') && *ev.tag != kNullTag)) {
        present = true;
      } else {
        present = !(ev.value.empty() || is_null_text(ev.value));
      }
      break;
    case EventKind::Void: present = false; break;
    default: present = true;
  }
  if (!present) ++*pos_;
  return present;
}

// Passes over one whole value by counting open collections. A scalar or an alias leaves the depth
// at 0 and ends after one event; the alias's target is not visited.
Result<void> Reader::skip() {
  int depth = 0;
  for (;;) {
    auto e = next();
    if (!e) return std::unexpected(e.error());
    switch ((*e)->kind) {
      case EventKind::SequenceStart:
      case EventKind::MappingStart: ++depth; break;
      case EventKind::SequenceEnd:
      case EventKind::MappingEnd: --depth; break;
      default: break;
    }
    if (depth == 0) return {};
  }
}

Result<std::vector<std::string>> Reader::read_string_list() {
  auto e = next();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  if (ev.kind == EventKind::Alias) return through_alias(ev, [&](Reader& at) { return at.read_string_list(); });
  std::vector<std::string> out;
  // A key with nothing after it gives an empty list, but an explicit null or ~ is not empty text
  // and fails as a type error.
  if (ev.kind == EventKind::Void || (ev.kind == EventKind::Scalar && ev.value.empty() && ev.style == Style::Plain))
    return out;
  if (ev.kind != EventKind::SequenceStart) return std::unexpected(invalid_type(ev, "a sequence").fixed(ev.mark, path_));
  for (size_t index = 0;; ++index) {
    // Only peeks, because the event belongs to the child Reader unless it ends the sequence.
    auto item = peek();
    if (!item) return std::unexpected(item.error());
    if ((*item)->kind == EventKind::SequenceEnd) {
      ++*pos_;
      return out;
    }
    // The child shares the position, so reading an element also moves this Reader on. The second
    // element of "hosts" has the path "hosts[1]", and under the root it is ".[1]".
    Reader child(doc_, pos_, jumps_, (path_ == "." ? std::string(".") : path_) + "[" + std::to_string(index) + "]");
    auto s = child.read_string();
    if (!s) return std::unexpected(std::move(s.error()).fixed(ev.mark, path_));
    out.push_back(std::move(*s));
  }
}

// Calls read_field with the index of the matched entry in `fields` and a Reader at its value. The
// callback must consume exactly that value, or the loop would take what is left for the next key.
Result<void> Reader::read_record(std::string_view record_name, std::span<const Field> fields,
                                 const std::function<Result<void>(size_t, Reader&)>& read_field) {
  auto e = next();
  if (!e) return std::unexpected(e.error());
  const Event& ev = **e;
  if (ev.kind == EventKind::Alias)
    return through_alias(ev, [&](Reader& at) { return at.read_record(record_name, fields, read_field); });
  std::vector<bool> seen(fields.size(), false);
  // Reports the first required field not seen, in the order of `fields` rather than of the
  // document.
  auto missing = [&]() -> Result<void> {
    for (size_t k = 0; k < fields.size(); ++k)
      if (fields[k].required && !seen[k])
        return std::unexpected(
            Error::message("missing field `" + std::string(fields[k].name) + "`").placed(ev.mark, path_));
    return {};
  };
  auto visit = [&]() -> Result<void> {
    // An empty value counts as a mapping without keys: it succeeds if no field is required, and
    // read_field is not called.
    if (ev.kind == EventKind::Void || (ev.kind == EventKind::Scalar && ev.value.empty() && ev.style == Style::Plain))
      return missing();
    if (ev.kind != EventKind::MappingStart) return std::unexpected(invalid_type(ev, record_name).placed(ev.mark, path_));
    for (;;) {
      auto key_event = peek();
      if (!key_event) return std::unexpected(key_event.error());
      const Event& k = **key_event;
      if (k.kind == EventKind::MappingEnd) {
        ++*pos_;
        break;
      }
      const Mark key_mark = k.mark;
      std::optional<std::string> key_text;
      // Set only for a key written out directly. A key given through an alias is still matched by
      // its text, but shows as "?" in paths.
      if (k.kind == EventKind::Scalar) key_text = k.value;
      auto key = read_text("field identifier");
      if (!key) return std::unexpected(key.error());
      size_t index = fields.size();
      // An index equal to fields.size() means no match yet, which also ends the search as soon as
      // a name or an alias fits.
      for (size_t f = 0; f < fields.size() && index == fields.size(); ++f) {
        if (fields[f].name == *key) index = f;
        for (auto alias : fields[f].aliases)
          if (alias == *key) index = f;
      }
      std::string value_path = key_text ? child_path(path_, *key_text) : (path_ == "." ? "?" : path_ + ".?");
      Reader value(doc_, pos_, jumps_, value_path);
      // Unknown keys are no error; the whole value is skipped so that the next event is a key
      // again.
      if (index == fields.size()) {
        if (auto r = value.skip(); !r) return r;
        continue;
      }
      // A field's name and its aliases share one index, so using two of them in the same mapping
      // is a duplicate as well.
      if (seen[index])
        return std::unexpected(
            Error::message("duplicate field `" + std::string(fields[index].name) + "`").placed(key_mark, path_));
      seen[index] = true;
      if (auto r = read_field(index, value); !r) return r;
    }
    return missing();
  };
  auto r = visit();
  // Errors without a position yet, such as one returned by read_field, get the start of this
  // mapping.
  if (!r) return std::unexpected(std::move(r.error()).fixed(ev.mark, path_));
  return {};
}

// Errors have an order: a failure from `read` comes first, then a syntax error in the first
// document, then the presence of another document.
Result<void> read_document(std::string_view text, const std::function<Result<void>(Reader&)>& read) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return std::unexpected(Error::final_text("out of memory"));
  // Deletes the parser on each of the return paths below.
  struct Guard {
    yaml_parser_t* p;
    ~Guard() { yaml_parser_delete(p); }
  } guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);

  Document doc;
  std::map<std::string, size_t> anchors;
  bool stream_ended = false;
  // Must run before the anchored event is pushed, since the current size is the index that event
  // will get. A name used again overwrites the old index, so an alias means the latest definition
  // before it.
  auto anchor = [&](const yaml_char_t* name) {
    if (name) anchors[reinterpret_cast<const char*>(name)] = doc.events.size();
  };
  // The first document's events.
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      doc.error = parser_error(parser);
      break;
    }
    // Frees libyaml's event at the end of each turn, which is why the values below are copied into
    // strings.
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } eg{&ev};
    Mark mark = to_mark(ev.start_mark);
    bool done = false;
    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
      case YAML_NO_EVENT: break;
      case YAML_STREAM_END_EVENT:
        stream_ended = true;
        // A stream without a document still gets one event, so Readers can treat it as an empty
        // value instead of running off the end.
        if (doc.events.empty()) doc.events.push_back(Event{EventKind::Void, mark});
        done = true;
        break;
      // Stops at the end of the first document; what follows is looked at only after it has been
      // read.
      case YAML_DOCUMENT_END_EVENT: done = true; break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
        if (it == anchors.end()) {
          // Stored rather than returned, like a syntax error, so the events before it can still be
          // read and may report an earlier problem.
          doc.error = Error::message("unknown anchor").fixed(mark, ".");
          done = true;
          break;
        }
        Event e{EventKind::Alias, mark};
        e.target = it->second;
        doc.events.push_back(std::move(e));
        break;
      }
      case YAML_SCALAR_EVENT: {
        anchor(ev.data.scalar.anchor);
        Event e{EventKind::Scalar, mark};
        // The length is passed because a double-quoted scalar can contain a NUL.
        e.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        switch (ev.data.scalar.style) {
          case YAML_SINGLE_QUOTED_SCALAR_STYLE: e.style = Style::SingleQuoted; break;
          case YAML_DOUBLE_QUOTED_SCALAR_STYLE: e.style = Style::DoubleQuoted; break;
          case YAML_LITERAL_SCALAR_STYLE: e.style = Style::Literal; break;
          case YAML_FOLDED_SCALAR_STYLE: e.style = Style::Folded; break;
          default: e.style = Style::Plain;
        }
        if (ev.data.scalar.tag) e.tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
        doc.events.push_back(std::move(e));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        anchor(ev.data.sequence_start.anchor);
        doc.events.push_back(Event{EventKind::SequenceStart, mark});
        break;
      case YAML_SEQUENCE_END_EVENT: doc.events.push_back(Event{EventKind::SequenceEnd, mark}); break;
      case YAML_MAPPING_START_EVENT:
        anchor(ev.data.mapping_start.anchor);
        doc.events.push_back(Event{EventKind::MappingStart, mark});
        break;
      case YAML_MAPPING_END_EVENT: doc.events.push_back(Event{EventKind::MappingEnd, mark}); break;
    }
    if (done) break;
  }

  // Shared by the Readers of this document, except that each alias target is read with a position
  // of its own.
  size_t pos = 0, jumps = 0;
  Reader reader(&doc, &pos, &jumps, ".");
  if (auto r = read(reader); !r) return r;
  // The callback can succeed without reaching the broken part, so a stored parse error still fails
  // the call.
  if (doc.error) return std::unexpected(*doc.error);
  if (stream_ended) return {};
  // Anything but the end of the stream is a further document.
  for (;;) {
    yaml_event_t ev;
    // A syntax error after the first document also ends here, and is reported as a second
    // document.
    if (!yaml_parser_parse(&parser, &ev)) break;
    yaml_event_type_t type = ev.type;
    yaml_event_delete(&ev);
    if (type == YAML_STREAM_START_EVENT) continue;
    if (type == YAML_STREAM_END_EVENT) return {};
    break;
  }
  return std::unexpected(
      Error::final_text("deserializing from YAML containing more than one document is not supported"));
}

}  // namespace velmora::core::yaml
