#include "http_bridge/url.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <optional>
#include <vector>

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// One part of an IPv4 address in the notations browsers accept: decimal, 0x hexadecimal,
// leading-zero octal.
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
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * uint64_t(radix) + uint64_t(d);
    if (v > 0xFFFFFFFFull) v = 0x1'0000'0000ull;  // saturate: too large either way
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// True when the last label reads as a number, which makes the host an IPv4 address (or
// invalid) rather than a name.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::unexpected("invalid IPv4 address");
  const uint64_t limit = uint64_t(1) << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::unexpected("invalid IPv4 address");
  uint64_t addr = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// IPv6 text in the compressed form browsers write: lower-case hex pieces, the first longest
// run of two or more zero pieces as "::", no embedded IPv4 notation.
std::string serialize_ipv6(const std::array<uint8_t, 16>& b) {
  std::array<uint16_t, 8> p{};
  for (int i = 0; i < 8; ++i) p[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece;
    uint16_t v = p[i];
    do {
      piece.insert(piece.begin(), hex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::string get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, flags) != CURLUE_OK || !s) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

bool has_part(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  CURLUcode rc = curl_url_get(u, part, &s, 0);
  bool present = rc == CURLUE_OK && s && *s;
  curl_free(s);
  return present;
}

// Strips what browsers drop from URL text: leading and trailing controls and spaces, and
// tabs and line breaks anywhere.
std::string clean_url_text(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  return out;
}

std::expected<ParsedUrl, std::string> finish(CurluPtr handle) {
  CURLU* u = handle.get();
  if (has_part(u, CURLUPART_ZONEID)) return std::unexpected("invalid URL: IPv6 zone identifiers are not allowed");
  ParsedUrl out;
  out.scheme = core::ascii_lower(get_part(u, CURLUPART_SCHEME));
  std::string raw_host = get_part(u, CURLUPART_HOST);
  if (!raw_host.empty()) {
    auto host = canonical_host(raw_host);
    if (!host) return std::unexpected("invalid URL: " + host.error());
    out.host = *host;
    if (curl_url_set(u, CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK)
      return std::unexpected("invalid URL: bad host name");
  }
  std::string port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : uint16_t(std::stoul(port));
  out.has_user = has_part(u, CURLUPART_USER);
  out.has_password = has_part(u, CURLUPART_PASSWORD);
  out.handle = std::move(handle);
  return out;
}

}  // namespace

std::expected<std::string, std::string> canonical_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner(host.substr(1, host.size() - 2));
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::unexpected("invalid IPv6 address");
    return "[" + serialize_ipv6(bytes) + "]";
  }
  std::string ascii;
  if (is_ascii(host)) {
    ascii = core::ascii_lower(host);
  } else {
    std::string in(host);
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) {
      if (out) idn2_free(out);
      return std::unexpected(std::string("invalid international host name: ") + idn2_strerror(rc));
    }
    ascii = core::ascii_lower(out);
    idn2_free(out);
  }
  if (ascii.empty()) return std::unexpected("empty host");
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  CurluPtr u(curl_url());
  if (!u) return std::unexpected("invalid URL: out of memory");
  std::string cleaned = clean_url_text(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  return finish(std::move(u));
}

std::expected<ParsedUrl, std::string> join_url(const ParsedUrl& base, std::string_view reference) {
  std::string cleaned = clean_url_text(reference);
  // An absolute reference stands on its own.
  if (auto absolute = parse_url(cleaned)) return absolute;
  CurluPtr u(curl_url_dup(base.handle.get()));
  if (!u) return std::unexpected("invalid URL: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  return finish(std::move(u));
}

std::expected<ParsedUrl, std::string> parse_standard_url(std::string_view text, const ParsedUrl* base) {
  const whatwg::Url* standard_base = base && base->standard ? &*base->standard : nullptr;
  auto standard = whatwg::parse(text, standard_base);
  if (!standard) return std::unexpected("invalid URL: " + standard.error());
  ParsedUrl out;
  out.scheme = standard->scheme;
  if (standard->other_scheme) return out;
  CurluPtr u(curl_url());
  if (!u) return std::unexpected("invalid URL: out of memory");
  const std::string href = standard->href(false);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, href.c_str(), CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  out.host = standard->host;
  out.port = standard->effective_port();
  out.has_user = !standard->username.empty();
  out.has_password = !standard->password.empty();
  out.handle = std::move(u);
  out.standard = std::move(*standard);
  return out;
}

ParsedUrl ParsedUrl::clone() const {
  ParsedUrl c;
  c.handle.reset(curl_url_dup(handle.get()));
  c.scheme = scheme;
  c.host = host;
  c.port = port;
  c.has_user = has_user;
  c.has_password = has_password;
  c.standard = standard;
  return c;
}

std::string ParsedUrl::text() const { return handle ? get_part(handle.get(), CURLUPART_URL) : std::string(); }

std::string origin_of(const ParsedUrl& url) { return url.scheme + "://" + url.host + ":" + std::to_string(url.port); }

}  // namespace velmora::http_bridge
