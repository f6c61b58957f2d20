#pragma once
// URLs as the bridge sends them: parsed once with libcurl's URL parser, the host brought to
// the form a browser would use (lower case, international names in ASCII, IPv4 numbers in
// any notation as four decimals, IPv6 compressed), so that the host the rules look at is
// exactly the host the request goes to.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "http_bridge/whatwg_url.hpp"

namespace velmora::http_bridge {

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

struct ParsedUrl {
  CurluPtr handle;
  std::string scheme;  // lower case
  std::string host;    // canonical; IPv6 in brackets
  uint16_t port = 0;   // explicit, else the scheme's default (0 when unknown)
  bool has_user = false;      // a non-empty user name
  bool has_password = false;  // a non-empty password
  // Set when the URL was parsed by the URL Standard (parse_standard_url): what the handle's
  // URL was written from, and the base of references resolved against it.
  std::optional<whatwg::Url> standard;

  ParsedUrl clone() const;
  std::string text() const;
};

// Parses an absolute URL. Failure texts are the parser's ("invalid URL: ...").
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// Parses a URL as a browser does (the WHATWG URL Standard, http and https only), `reference`
// against `base` when given, and hands the handle exactly the Standard's serialization
// without the fragment; the handle does not change it again (no dot segments removed, nothing
// encoded). Other schemes come back with only `scheme` set and no handle.
std::expected<ParsedUrl, std::string> parse_standard_url(std::string_view text, const ParsedUrl* base = nullptr);

// `reference` resolved against `base` (absolute, absolute path, relative or scheme-relative).
std::expected<ParsedUrl, std::string> join_url(const ParsedUrl& base, std::string_view reference);

// Host canonicalisation of a URL's host text; nullopt-like error when the host is not valid.
std::expected<std::string, std::string> canonical_host(std::string_view host);

// "scheme://host:port" of a URL, for same-origin comparisons.
std::string origin_of(const ParsedUrl& url);

}  // namespace velmora::http_bridge
