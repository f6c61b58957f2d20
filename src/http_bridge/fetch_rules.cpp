#include "http_bridge/fetch_rules.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <vector>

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
  if (ends_with(h, ".internal")) return true;
  if (allow_private) return false;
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
      if (!n) return false;
      nums[i] = *n;
    }
    return blocked_ipv4(nums[0], nums[1]);
  }
  if (h.find(':') != std::string::npos) {
    std::string_view ip = h;
    if (size_t pct = ip.find('%'); pct != std::string_view::npos) ip = ip.substr(0, pct);
    return ip == "::" || ip == "::1" || ip.starts_with("fe80:") || ip.starts_with("fc") || ip.starts_with("fd");
  }
  return false;
}

bool is_blocked_address(const sockaddr* addr) {
  if (!addr) return true;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    return blocked_ipv4(b[0], b[1]);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 12, mapped_prefix)) return blocked_ipv4(b[12], b[13]);
    bool zero_head = std::all_of(b, b + 15, [](uint8_t x) { return x == 0; });
    if (zero_head && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    // Addresses that carry an IPv4 address, which a translator or relay on the way connects
    // to: judged by that address (public ones stay allowed).
    if (std::all_of(b, b + 12, [](uint8_t x) { return x == 0; })) return blocked_ipv4(b[12], b[13]);  // ::a.b.c.d
    static const uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::equal(b, b + 12, nat64)) return blocked_ipv4(b[12], b[13]);  // 64:ff9b::/96
    static const uint8_t nat64_local[6] = {0, 0x64, 0xff, 0x9b, 0, 1};
    if (std::equal(b, b + 6, nat64_local)) return blocked_ipv4(b[6], b[7]);  // 64:ff9b:1::/48, IPv4 in bits 48-63, 72-87
    if (b[0] == 0x20 && b[1] == 0x02) return blocked_ipv4(b[2], b[3]);      // 2002::/16 (6to4)
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;    // fe80::/10 link-local
    if ((b[0] & 0xfe) == 0xfc) return true;                    // fc00::/7 unique local
    return false;
  }
  return true;  // no other families are fetched
}

std::expected<ParsedUrl, std::string> validate_fetch_url(std::string_view text, bool allow_private) {
  auto refused = [] { return std::unexpected(std::string(kUrlNotAllowed)); };
  auto url = parse_url(text);
  if (!url) return refused();
  if (url->scheme != "http" && url->scheme != "https") return refused();
  if (url->has_user || url->has_password) return refused();
  if (!allow_private && url->port != 80 && url->port != 443) return refused();
  if (url->host.empty()) return refused();
  if (is_blocked_fetch_host(url->host, allow_private)) return refused();
  // An empty "user:password@" part is dropped so that no credentials go out.
  curl_url_set(url->handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url->handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  return url;
}

std::expected<std::string, std::string> resolve_redirect(const ParsedUrl& current, std::string_view location) {
  auto next = join_url(current, location);
  if (!next) return std::unexpected(std::string(kRedirectBlocked));
  return next->text();
}

}  // namespace velmora::http_bridge
