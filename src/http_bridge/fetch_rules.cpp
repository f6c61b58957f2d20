/*
 * Decides whether a fetch may go to a URL, in two stages. The text stage parses the URL and checks
 * its scheme, credentials, port and host name; the address stage compares the bytes of a socket
 * address with a constant table of special ranges. Both are needed, because a harmless-looking
 * name can resolve to a private address that the text does not show. A redirect is only resolved
 * to the next URL's text here, so that text has to pass the same checks again before it is
 * fetched.
 */
#include "http_bridge/fetch_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// An unsigned 8-bit decimal: optional "+", digits, at most 255, leading zeros allowed.
std::optional<unsigned> u8_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    // Checking after each digit keeps v from overflowing on long input: it is at most 255 before
    // the next step. "256" fails at its third digit, while "010" is read as decimal 10, not octal.
    if (v > 255) return std::nullopt;
  }
  return v;
}

bool blocked_ipv4(unsigned a, unsigned b) {
  return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

std::string lower_unicode_ascii(std::string_view s) {
  // Hosts reach this point in ASCII form (international names are converted when the URL is
  // parsed); other bytes pass through unchanged.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

// Brackets are trimmed before dots, and each only at the ends: "[::1]" gives "::1" and
// "LocalHost.." gives "localhost".
std::string normalize_host(std::string_view host) {
  std::string h = lower_unicode_ascii(host);
  size_t start = 0;
  while (start < h.size() && (h[start] == '[' || h[start] == ']')) ++start;
  size_t end = h.size();
  while (end > start && (h[end - 1] == '[' || h[end - 1] == ']')) --end;
  h = h.substr(start, end - start);
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool is_blocked_fetch_host(std::string_view host, bool allow_private) {
  std::string h = normalize_host(host);
  if (h.empty()) return true;
  // Must stay ahead of the allow_private return, which skips all the rules below it.
  if (ends_with(h, ".internal")) return true;
  if (allow_private) return false;
  // A trailing dot hides a bracket from the first pass: "[::1]." comes out as "::1]", and this
  // second pass makes it "::1".
  h = normalize_host(h);
  if (h.empty()) return false;
  if (h == "localhost" || h == "0.0.0.0" || ends_with(h, ".localhost") || ends_with(h, ".local")) return true;
  std::vector<std::string_view> parts;
  {
    std::string_view rest = h;
    for (;;) {
      size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  if (parts.size() == 4) {
    unsigned nums[4];
    for (int i = 0; i < 4; ++i) {
      auto n = u8_decimal(parts[i]);
      // Four labels that are not all numbers, as in "a.b.example.com", are taken as a name, and
      // the text gives no reason to refuse it.
      if (!n) return false;
      nums[i] = *n;
    }
    return blocked_ipv4(nums[0], nums[1]);
  }
  // The colon test keeps the prefixes below away from ordinary names: "fd-shop.example" has no
  // colon and is let through.
  if (h.find(':') != std::string::npos) {
    std::string_view ip = h;
    // Cuts off a zone, so "::1%lo" is compared as "::1" and still matches.
    if (size_t pct = ip.find('%'); pct != std::string_view::npos) ip = ip.substr(0, pct);
    return ip == "::" || ip == "::1" || ip.starts_with("fe80:") || ip.starts_with("fc") || ip.starts_with("fd");
  }
  return false;
}

namespace {

constexpr SpecialRange v4(uint8_t a, uint8_t b, uint8_t c, int bits, std::string_view name) {
  return {AF_INET, {a, b, c, 0}, bits, name};
}
// Takes the first two 16-bit groups and splits them high byte first: 0x2001, 0x0db8 becomes 20 01
// 0d b8. The other twelve bytes stay zero.
constexpr SpecialRange v6(uint16_t w0, uint16_t w1, int bits, std::string_view name) {
  return {AF_INET6, {uint8_t(w0 >> 8), uint8_t(w0), uint8_t(w1 >> 8), uint8_t(w1)}, bits, name};
}

// Not globally reachable. 192.0.0.0/24 and 2001::/23 are refused whole: the few anycast and
// service addresses inside them that are reachable carry no web servers.
constexpr SpecialRange kSpecialRanges[] = {
    v4(0, 0, 0, 8, "this network"),
    v4(10, 0, 0, 8, "private"),
    v4(100, 64, 0, 10, "shared address space"),
    v4(127, 0, 0, 8, "loopback"),
    v4(169, 254, 0, 16, "link-local"),
    v4(172, 16, 0, 12, "private"),
    v4(192, 0, 0, 24, "protocol assignments"),
    v4(192, 0, 2, 24, "documentation"),
    v4(192, 168, 0, 16, "private"),
    v4(198, 18, 0, 15, "benchmarking"),
    v4(198, 51, 100, 24, "documentation"),
    v4(203, 0, 113, 24, "documentation"),
    v4(224, 0, 0, 4, "multicast"),
    v4(240, 0, 0, 4, "reserved and broadcast"),
    {AF_INET6, {}, 128, "unspecified"},
    {AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "loopback"},
    v6(0x0100, 0, 64, "discard-only"),
    v6(0x2001, 0, 23, "protocol assignments"),
    v6(0x2001, 0x0db8, 32, "documentation"),
    v6(0x3fff, 0, 20, "documentation"),
    v6(0x5f00, 0, 16, "segment routing"),
    v6(0xfc00, 0, 7, "unique-local"),
    v6(0xfe80, 0, 10, "link-local"),
    v6(0xfec0, 0, 10, "site-local"),
    v6(0xff00, 0, 8, "multicast"),
};

bool in_range(const SpecialRange& r, const uint8_t* bytes) {
  int full = r.bits / 8, rest = r.bits % 8;
  if (!std::equal(bytes, bytes + full, r.prefix.begin())) return false;
  // Also keeps a /128 row from reading byte 16, one past the end of the address.
  if (rest == 0) return true;
  const uint8_t mask = uint8_t(0xff << (8 - rest));
  return (bytes[full] & mask) == (r.prefix[size_t(full)] & mask);
}

// The family is tested first because an IPv4 caller passes only four bytes, too few for an IPv6
// prefix.
const SpecialRange* find_range(int family, const uint8_t* bytes) {
  for (const auto& r : kSpecialRanges)
    if (r.family == family && in_range(r, bytes)) return &r;
  return nullptr;
}

// The IPv4 address an IPv6 address carries for a translator or relay on the way, if any.
std::optional<std::array<uint8_t, 4>> carried_ipv4(const uint8_t* b) {
  auto zero = [&](int from, int to) { return std::all_of(b + from, b + to, [](uint8_t x) { return x == 0; }); };
  auto at = [&](int i0, int i1, int i2, int i3) { return std::array<uint8_t, 4>{b[i0], b[i1], b[i2], b[i3]}; };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return at(12, 13, 14, 15);  // ::ffff:a.b.c.d
  // ::a.b.c.d (IPv4-compatible); :: and ::1 are rows of their own.
  if (zero(0, 12) && !(zero(12, 15) && b[15] <= 1)) return at(12, 13, 14, 15);
  static const uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::equal(b, b + 12, nat64)) return at(12, 13, 14, 15);  // 64:ff9b::/96
  static const uint8_t nat64_local[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
  if (std::equal(b, b + 6, nat64_local)) return at(6, 7, 9, 10);  // 64:ff9b:1::/48, bits 48-63 and 72-87
  if (b[0] == 0x20 && b[1] == 0x02) return at(2, 3, 4, 5);        // 2002::/16 (6to4)
  return std::nullopt;
}

}  // namespace

std::span<const SpecialRange> special_ranges() { return kSpecialRanges; }

// The address must not be null. A nullptr result also comes back for other families, so
// is_blocked_address refuses those before calling this.
const SpecialRange* special_range_of(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // Socket addresses are stored in network byte order, so the bytes already lie in the order of
    // the table's prefixes.
    return find_range(AF_INET, reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr));
  }
  if (addr->sa_family != AF_INET6) return nullptr;
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr.s6_addr;
  if (auto v4addr = carried_ipv4(b)) return find_range(AF_INET, v4addr->data());
  return find_range(AF_INET6, b);
}

bool is_blocked_address(const sockaddr* addr) {
  if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return true;  // no other families are fetched
  return special_range_of(addr) != nullptr;
}

std::expected<ParsedUrl, std::string> validate_fetch_url(std::string_view text, bool allow_private) {
  auto refused = [] { return std::unexpected(std::string(kUrlNotAllowed)); };
  auto url = parse_standard_url(text);
  if (!url) return refused();
  if (url->scheme != "http" && url->scheme != "https") return refused();
  if (url->has_user || url->has_password) return refused();
  if (!allow_private && url->port != 80 && url->port != 443) return refused();
  if (url->host.empty() || !url->handle) return refused();
  if (is_blocked_fetch_host(url->host, allow_private)) return refused();
  return url;
}

std::expected<std::string, std::string> resolve_redirect(const ParsedUrl& current, std::string_view location) {
  // A current URL without a standard form is parsed again from its text to get a better base for a
  // relative Location; if that fails too, the URL itself is the base.
  std::optional<ParsedUrl> reparsed;
  if (!current.standard) {
    auto again = parse_standard_url(current.text());
    if (again) reparsed = std::move(*again);
  }
  auto next = parse_standard_url(location, reparsed ? &*reparsed : &current);
  if (!next) return std::unexpected(std::string(kRedirectBlocked));
  // Another scheme: written as it came, for the next hop's check to refuse.
  if (!next->standard) return std::string(core::trim_unicode(location));
  return next->standard->href();
}

}  // namespace velmora::http_bridge
