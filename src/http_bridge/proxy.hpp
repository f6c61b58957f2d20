#pragma once
// Proxies from the environment, chosen per request the way command-line HTTP tools do:
// <scheme>_proxy (lower case first), then all_proxy, unless no_proxy names the host.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http_bridge {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup process_environment();

// True when a no_proxy list ("*", names matching the host or its parent domains, IP
// addresses or CIDR blocks) covers `host` (canonical; IPv6 in brackets).
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy for a request, or "" for a direct connection.
std::string proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env);

}  // namespace velmora::http_bridge
