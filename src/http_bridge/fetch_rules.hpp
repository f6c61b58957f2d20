#pragma once
// Rules for URLs that come from outside the program (pages a model asks to read, search
// results, trust documents): which schemes, ports, hosts and addresses a fetch may reach.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "http_bridge/url.hpp"

namespace velmora::http_bridge {

inline constexpr std::string_view kUrlNotAllowed = "url_not_allowed";
inline constexpr std::string_view kRedirectBlocked = "redirect_blocked";

// Lower case, brackets and trailing dots removed.
std::string normalize_host(std::string_view host);

// The host rules on the host as the URL writes it. ".internal" names are refused even when
// private hosts are allowed.
bool is_blocked_fetch_host(std::string_view host, bool allow_private);

// One range of addresses that are not globally reachable: the special-purpose ranges of the
// IPv4 and IPv6 registries that no public host answers on, and multicast, reserved space and
// broadcast.
struct SpecialRange {
  int family;                      // AF_INET or AF_INET6
  std::array<uint8_t, 16> prefix;  // the network's first bytes (4 for IPv4)
  int bits;
  std::string_view name;
};

// The table, IPv4 rows first.
std::span<const SpecialRange> special_ranges();

// The row that holds the address a connection goes to, or nullptr for a globally reachable
// one. IPv6 forms that carry an IPv4 address (IPv4-mapped and IPv4-compatible, NAT64, 6to4)
// are judged by that IPv4 address.
const SpecialRange* special_range_of(const sockaddr* addr);

// The address rules on the address a connection actually goes to: refused when it lies in a
// special range, or is not an IP address at all.
bool is_blocked_address(const sockaddr* addr);

// http(s) only, no credentials, ports 80/443 unless private hosts are allowed, a host that
// the host rules accept; any failure is "url_not_allowed".
std::expected<ParsedUrl, std::string> validate_fetch_url(std::string_view text, bool allow_private);

// The next URL of a redirect, or "redirect_blocked" when the Location cannot be resolved.
std::expected<std::string, std::string> resolve_redirect(const ParsedUrl& current, std::string_view location);

}  // namespace velmora::http_bridge
