/*
 * Parses http and https URLs the way the URL Standard describes and writes them back as text.
 * parse cleans the input, then runs a state machine over its bytes, filling a Url as each
 * component ends; parse_host turns the host into an ASCII name, a dotted IPv4 address or a
 * bracketed IPv6 one. Components are stored already percent-encoded, so Url::href only joins them
 * with their delimiters. For another scheme, parse stops after the colon and sets other_scheme.
 * The host helpers outside the anonymous namespace work on plain text and keep no state between
 * calls.
 */
#include "http_bridge/whatwg_url.hpp"

#include <idn2.h>

#include <algorithm>

#include "http_bridge/utf8_stream.hpp"
#include "velmora/core/text.hpp"

namespace velmora::http_bridge::whatwg {

namespace {

// Lies outside the byte range 0 to 255, so the end of input cannot be confused with a NUL byte in
// the text.
constexpr int kEof = -1;

// ---- Percent-encode sets ------------------------------------------------------------------

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// The sets build on each other: SpecialQuery and Path extend Query, and Userinfo extends Path. "%"
// is in none of them, so escapes already in the input pass through unchanged and are not encoded
// twice.
bool in_set(EncodeSet set, unsigned char c) {
  if (in_c0_control_set(c)) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(EncodeSet::Query, c) || c == '\'';
    case EncodeSet::Path:
      return in_set(EncodeSet::Query, c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range from "[" to "^" also takes in the backslash and "]".
      return in_set(EncodeSet::Path, c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

// The input is UTF-8, so encoding a code point's UTF-8 bytes is encoding each byte: every byte
// of a character above U+007E is in every set.
void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
  static const char* hex = "0123456789ABCDEF";
  if (!in_set(set, c)) {
    out += char(c);
    return;
  }
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) percent_encode_byte(out, c, set);
  return out;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" gives "%41", which is not decoded again. A "%" without two hex
// digits after it is copied as it stands. The result may not be valid UTF-8, which is why
// parse_host repairs it afterwards.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return c >= 0 && hex_value(static_cast<unsigned char>(c)) >= 0; }

// ---- Hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a "%" still present here was not part of a usable escape, or
// was itself escaped.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one part, even for empty input, so callers may use back() without a check. A
// trailing dot yields an empty last part: "a." gives "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find('.', start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// An IPv4 number: decimal, "0x" hexadecimal or leading-zero octal. Values beyond 32 bits are
// kept as 2^32 (too large whichever part they are).
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (unsigned char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Capping at each digit keeps the product far below 64 bits, however long the part is. Once
    // reached, the cap holds, since multiplying by the radix cannot bring the value under it.
    v = std::min<uint64_t>(v * uint64_t(radix) + uint64_t(d), 0x1'0000'0000ull);
  }
  return v;
}

// Fills the pieces from left to right; piece_index is the next one to write, and compress is the
// index just after the "::", or -1 while none has been seen. Without a "::" exactly eight pieces
// are required.
std::expected<std::array<uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  auto fail = [] { return std::unexpected(std::string("invalid IPv6 address")); };
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < in.size() ? static_cast<unsigned char>(in[at]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return fail();
    p += 2;
    // The "::" takes one piece itself, which stays zero; the move at the end widens the gap if
    // pieces are left over.
    compress = ++piece_index;
  }
  while (c(p) != kEof) {
    if (piece_index == 8) return fail();
    if (c(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(c(p))) {
      value = value * 16 + unsigned(hex_value(static_cast<unsigned char>(c(p))));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hexadecimal were the first decimal number of an embedded IPv4
      // address, so step back and read them again in base ten.
      p -= size_t(length);
      // The IPv4 part fills two pieces, so at most six may come before it.
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else return fail();
        }
        if (!is_ascii_digit(c(p))) return fail();
        while (is_ascii_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return fail();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return fail();
          ++p;
        }
        address[size_t(piece_index)] = uint16_t(address[size_t(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    } else if (c(p) == ':') {
      ++p;
      // A single colon has to be followed by another piece, so "1:2:3:4:5:6:7:" fails here.
      if (c(p) == kEof) return fail();
    } else if (c(p) != kEof) {
      return fail();
    }
    address[size_t(piece_index)] = uint16_t(value);
    ++piece_index;
  }
  // Moves the pieces read after the "::" to the end of the address, leaving zeros in between. For
  // "::1", compress is 1 and piece_index 2, so one swap exchanges address[7] and address[1], and
  // the 1 ends up last.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[size_t(piece_index)], address[size_t(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }
  return address;
}

// Domain to ASCII without the strict rules: an ASCII name none of whose labels begins with
// "xn--" is only lower-cased; anything else goes through UTS #46 processing (non-transitional).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  std::string ascii;
  bool plain = is_ascii(domain);
  if (plain)
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && core::ascii_iequals(label.substr(0, 4), "xn--")) plain = false;
  if (plain) {
    ascii = core::ascii_lower(domain);
  } else {
    auto converted = idna_to_ascii(domain);
    if (!converted) return converted;
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return std::unexpected("empty host");
  // Checks the converted name and not the input, because the mapping can itself produce ASCII
  // characters. It also catches what percent-decoding brought in, such as "%20" turned into a
  // space.
  for (unsigned char c : ascii)
    if (is_forbidden_domain_code_point(c)) return std::unexpected("invalid character in host");
  return ascii;
}

// ---- Paths ---------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || core::ascii_iequals(s, "%2e"); }

// The escaped spellings have to be recognised here because the path encoder leaves "%2e" as it is.
bool is_double_dot(std::string_view s) {
  return s == ".." || core::ascii_iequals(s, ".%2e") || core::ascii_iequals(s, "%2e.") ||
         core::ascii_iequals(s, "%2e%2e");
}

// On an empty path this does nothing, so ".." cannot climb above the root: "/../a" ends as "/a".
void shorten_path(std::vector<std::string>& path) {
  if (!path.empty()) path.pop_back();
}

bool is_special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The repair to valid UTF-8 comes before parsing, so that the parser can work byte by byte and
// still encode whole characters correctly.
std::string preprocess(std::string_view input) {
  std::string out = strip_url_text(input);
  if (!core::is_valid_utf8(out)) out = decode_utf8_lossy(out);
  return out;
}

// Where parse stands in the input. A state either consumes the current byte or steps the pointer
// back, so that the next state sees the same byte again.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

}  // namespace

std::string strip_url_text(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

std::expected<std::string, std::string> idna_to_ascii(const std::string& domain) {
  char* out = nullptr;
  // On success the library allocates the result, so it is copied into a string before idn2_free.
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    if (out) idn2_free(out);
    return std::unexpected(std::string("invalid international host name: ") + idn2_strerror(rc));
  }
  std::string ascii = core::ascii_lower(out);
  idn2_free(out);
  return ascii;
}

// One trailing dot is ignored, so "1.2.3.4." counts; an empty host does not.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Tested apart from ipv4_number because "09" is no valid octal number, yet has to count as one
  // here, so that parse_ipv4 refuses the host instead of it passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_ascii_digit(c); }))
    return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  // The last number fills all the bytes the earlier ones leave: with two parts it may take 24
  // bits, with four only 8. For one part the limit is 2^32, which is exactly the value ipv4_number
  // caps at, so oversized numbers fail.
  if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size())))) return std::unexpected("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // Starting at length 1 means a lone zero piece is written as "0", and only a run of two or more
  // is shortened. Of equally long runs the first wins, as the comparison is strict.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[size_t(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[size_t(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // In mid-address the previous piece has already written one colon, so one more completes the
      // "::"; at the start both are needed. 1,0,0,0,0,0,0,1 gives "1:" + ":" + "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    unsigned v = pieces[size_t(i)];
    // The loop body runs at least once, so a zero piece still prints "0"; leading zeros are left
    // out.
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}


// parse leaves `port` unset for the scheme's default, so this fills it back in; a scheme other
// than http and https without a port gives 0.
uint16_t Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
}

std::string Url::href(bool with_fragment) const {
  std::string out = scheme + ":";
  if (other_scheme) return out;
  out += "//";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (const auto& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address");
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (input.empty()) return std::unexpected("empty host");
  std::string domain = decode_utf8_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Runs the state machine until a state has handled the end of input without stepping back. A
// relative reference needs a base; one with a scheme other than http or https is treated as no
// base. Errors are returned as short texts without a common prefix, which parse_standard_url adds.
std::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
  if (base && (base->other_scheme || !is_special(base->scheme))) base = nullptr;
  const std::string input = preprocess(raw);
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The pointer runs one past the end, where c is EOF; it may go one before the start.
  const long n = long(input.size());
  auto at = [&](long i) -> int { return i >= 0 && i < n ? static_cast<unsigned char>(input[size_t(i)]) : kEof; };
  auto remaining_starts_with = [&](long i, char ch) { return at(i + 1) == static_cast<unsigned char>(ch); };
  // Needs a base. The ways into State::Relative ensure one: NoScheme fails without it, and
  // SpecialRelativeOrAuthority is chosen only when the base has the same scheme.
  auto take_base_authority = [&] {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };
  // "?" starts the query, "#" the fragment; false for anything else.
  auto start_query_or_fragment = [&](int ch) {
    if (ch == '?') {
      url.query = "";
      state = State::Query;
    } else if (ch == '#') {
      url.fragment = "";
      state = State::Fragment;
    } else {
      return false;
    }
    return true;
  };

  for (long p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += char(std::tolower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Stepping back cancels the loop's increment, so the next state gets this same byte; the
          // other "--p" steps below do likewise.
          --p;
        }
        break;

      case State::Scheme:
        if (c != kEof && (std::isalnum(c) || c == '+' || c == '-' || c == '.')) {
          buffer += char(std::tolower(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (!is_special(url.scheme)) {
            url.other_scheme = true;
            return url;
          }
          if (base && base->scheme == url.scheme) state = State::SpecialRelativeOrAuthority;
          else state = State::SpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, as in "img/a.png". The increment brings the
          // pointer to 0, and the whole text is read again as a relative reference.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base) return fail("not an absolute URL");
        state = State::Relative;
        --p;
        break;

      case State::SpecialRelativeOrAuthority:
      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Without the two slashes, "http:x" is a path relative to a base of the same scheme;
          // otherwise the slashes are optional and x is the host.
          state = state == State::SpecialRelativeOrAuthority ? State::Relative : State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::RelativeSlash;
        } else {
          take_base_authority();
          url.path = base->path;
          url.query = base->query;
          // "?" keeps the base's path, and "#" or an empty reference keeps its query too. Anything
          // else drops the query and the last path segment: "g" against "/b/c/d" gives "/b/c/g".
          if (!start_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url.path);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (c == '/' || c == '\\') {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          // A single slash keeps the base's authority but starts from an empty path. The slash is
          // already consumed, so PathStart is skipped.
          take_base_authority();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last "@" ends the credentials. An earlier one becomes part of them: "a@b@h"
          // gives the user name "a%40b" and the host "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first colon separates name and password; later ones are encoded into the
            // password as "%3A".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          // No "@" followed these bytes, so they are the host and port. Going back by their count
          // plus one lets the increment land on the first of them, and the Host state reads them
          // again.
          p -= long(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += char(c);
        }
        break;

      case State::Host: {
        // Colons inside brackets belong to an IPv6 address: in "[::1]:80" only the last one starts
        // the port.
        const bool port_follows = c == ':' && !inside_brackets;
        if (port_follows || c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!port_follows) --p;
          if (buffer.empty()) return fail("missing host");
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = *host;
          buffer.clear();
          state = port_follows ? State::Port : State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += char(c);
        }
        break;
      }

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += char(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            uint64_t port = 0;
            for (char d : buffer) {
              port = port * 10 + uint64_t(d - '0');
              if (port > 65535) return fail("invalid port");
            }
            const uint16_t default_port = url.scheme == "https" ? 443 : 80;
            if (port == default_port) url.port.reset();
            else url.port = uint16_t(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return fail("invalid port");
        }
        break;

      case State::PathStart:
        state = State::Path;
        if (c != '/' && c != '\\') --p;
        break;

      case State::Path:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            shorten_path(url.path);
            // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." gives "/a/". Before a slash nothing is added, as the next segment follows.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          // For a slash or the end of input this changes nothing, and the state stays Path.
          start_query_or_fragment(c);
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::Query:
        // The query is gathered raw and encoded in one go when it ends; "?" and slashes have no
        // special meaning inside it.
        if (c == '#' || c == kEof) {
          *url.query += percent_encode(buffer, EncodeSet::SpecialQuery);
          buffer.clear();
          start_query_or_fragment(c);
        } else {
          buffer += char(c);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode_byte(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    // Tested after the switch, so the end of input is still handed to a state. One that stepped
    // back has p at n - 1 and gets another round, which lets the last component be stored.
    if (p >= n) break;
  }
  return url;
}

}  // namespace velmora::http_bridge::whatwg
