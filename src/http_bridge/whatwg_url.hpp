#pragma once
// The WHATWG URL Standard's basic URL parser for the two schemes the guarded fetch carries,
// http and https: the URL a browser would make of a text (and so the request it would send),
// written out in the Standard's serialization. Other schemes are recognised only by name.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::http_bridge::whatwg {

struct Url {
  std::string scheme;    // lower case; "http" or "https" unless `other_scheme`
  bool other_scheme = false;  // a scheme this parser does not take apart; only `scheme` is set
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialized: a domain in ASCII, dotted IPv4, or [IPv6]
  std::optional<uint16_t> port;  // absent when none was written or it is the scheme's default
  std::vector<std::string> path;  // segments, percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The scheme's default port when none is written.
  uint16_t effective_port() const;
  // The Standard's serialization (href); `with_fragment` false leaves the fragment out.
  std::string href(bool with_fragment = true) const;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) against `base` when given, which
// must be an http(s) URL. Failure texts name what failed ("invalid host", ...).
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The host parser of the Standard for a special scheme's host text (percent-encoded, as it
// stands in the URL), serialized.
std::expected<std::string, std::string> parse_host(std::string_view input);

// The host parser's steps, for callers that take a host apart another way.

// Leading and trailing C0 controls and spaces removed, tabs and line breaks removed anywhere.
std::string strip_url_text(std::string_view input);
bool is_ascii(std::string_view s);
// UTS #46 processing (non-transitional) of a name, lower-cased.
std::expected<std::string, std::string> idna_to_ascii(const std::string& domain);
// True when the last label reads as a number, which makes the host an IPv4 address (or
// invalid) rather than a name.
bool ends_in_a_number(std::string_view host);
// An IPv4 host in any notation the Standard accepts, as four decimals.
std::expected<std::string, std::string> parse_ipv4(std::string_view host);
// Lower-case hex pieces, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces);

}  // namespace velmora::http_bridge::whatwg
