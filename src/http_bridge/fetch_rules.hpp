#pragma once
// Rules for URLs that come from outside the program (pages a model asks to read, search
// results, trust documents): which schemes, ports, hosts and addresses a fetch may reach.
#include <expected>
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

// The address rules on the address a connection actually goes to: loopback, private,
// link-local, unspecified and unique-local addresses, IPv4 ones also when written as
// IPv4-mapped IPv6.
bool is_blocked_address(const sockaddr* addr);

// http(s) only, no credentials, ports 80/443 unless private hosts are allowed, a host that
// the host rules accept; any failure is "url_not_allowed".
std::expected<ParsedUrl, std::string> validate_fetch_url(std::string_view text, bool allow_private);

// The next URL of a redirect, or "redirect_blocked" when the Location cannot be resolved.
std::expected<std::string, std::string> resolve_redirect(const ParsedUrl& current, std::string_view location);

}  // namespace velmora::http_bridge
