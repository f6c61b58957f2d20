/*
 * Decides from environment variables whether an HTTP request goes through a proxy, and through
 * which one. The exclusion list is checked first, so a host it covers goes direct whatever proxy
 * is set. Variables are read through the lookup passed in, so a caller can supply values of its
 * own in place of the process's. Nothing is kept between calls, so a changed variable counts from
 * the next request on.
 */
#include "http_bridge/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

std::optional<std::string> first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto v = env(n);
    // A variable set to an empty string counts as unset, so the search goes on to the next name.
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6) and its family's width in bits.
bool to_bytes(std::string_view text, std::array<uint8_t, 16>& out, int& bits) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  out = {};
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    bits = 128;
    return true;
  }
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    bits = 32;
    return true;
  }
  return false;
}

bool cidr_match(std::string_view entry, std::string_view host) {
  std::string_view addr = entry;
  int prefix = -1;
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    std::string p(entry.substr(slash + 1));
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos || p.size() > 3) return false;
    prefix = std::atoi(p.c_str());
  }
  std::array<uint8_t, 16> a{}, h{};
  int abits = 0, hbits = 0;
  // The families must agree, so an IPv4 entry does not cover an IPv6 host though both fill 16
  // bytes. A host that is a name fails to parse here and matches no block.
  if (!to_bytes(addr, a, abits) || !to_bytes(host, h, hbits) || abits != hbits) return false;
  if (prefix < 0) prefix = abits;
  if (prefix > abits) return false;
  // An IPv4 prefix is counted after the 96 mapped bits: a /12 gives 108, so thirteen whole bytes
  // are compared and then the top four bits of the next, with mask 0xf0.
  int total = prefix + (128 - abits);
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = total >= 8 ? 0xff : uint8_t(0xff << (8 - total));
    if ((a[i] & mask) != (h[i] & mask)) return false;
  }
  return true;
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = core::ascii_lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = core::ascii_lower(no_proxy.substr(pos, end - pos));
    // Steps past the separator; after the last entry this puts pos beyond the size and ends the
    // loop.
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (cidr_match(entry, host)) return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The dot before the suffix is required: example.test covers api.example.test but not
    // myexample.test.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  if (auto np = first_set(env, {"no_proxy", "NO_PROXY"}); np && no_proxy_matches(*np, host)) return {};
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = first_set(env, {"https_proxy", "HTTPS_PROXY"});
  else if (scheme == "http") proxy = first_set(env, {"http_proxy", "HTTP_PROXY"});
  if (!proxy) proxy = first_set(env, {"all_proxy", "ALL_PROXY"});
  return proxy.value_or(std::string());
}

}  // namespace velmora::http_bridge
