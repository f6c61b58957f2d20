/*
 * Turns URL text into a ParsedUrl by one of two routes. parse_url and join_url let libcurl parse
 * or resolve the text, then pass the handle to finish, which brings the host to canonical form,
 * writes it back into the handle and reads the remaining fields from there. parse_standard_url
 * lets whatwg::parse decide and loads its serialization into a fresh handle, so the fields come
 * from the parsed Url instead. On both routes the handle and the plain fields have to describe the
 * same host.
 */
#include "http_bridge/url.hpp"

#include <arpa/inet.h>

#include <array>

#include "velmora/core/text.hpp"

namespace velmora::http_bridge {

namespace {

// An absent part and a failed lookup both give an empty string. The text belongs to libcurl, so it
// is copied before being freed.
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

std::expected<ParsedUrl, std::string> finish(CurluPtr handle) {
  CURLU* u = handle.get();
  // libcurl keeps the zone apart from the host, so the host text read below would not reveal it.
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
  // Without an explicit port libcurl supplies the scheme's default, "443" for https; for a scheme
  // it has no default for, the text is empty and the port becomes 0.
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
    std::array<uint16_t, 8> pieces{};
    // The bytes are in network order: 0x20, 0x01 become the piece 0x2001.
    for (size_t i = 0; i < 8; ++i) pieces[i] = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    return "[" + whatwg::serialize_ipv6(pieces) + "]";
  }
  std::string ascii;
  if (whatwg::is_ascii(host)) {
    ascii = core::ascii_lower(host);
  } else {
    auto converted = whatwg::idna_to_ascii(std::string(host));
    if (!converted) return converted;
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return std::unexpected("empty host");
  if (whatwg::ends_in_a_number(ascii)) return whatwg::parse_ipv4(ascii);
  return ascii;
}

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  CurluPtr u(curl_url());
  if (!u) return std::unexpected("invalid URL: out of memory");
  std::string cleaned = whatwg::strip_url_text(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  return finish(std::move(u));
}

std::expected<ParsedUrl, std::string> join_url(const ParsedUrl& base, std::string_view reference) {
  std::string cleaned = whatwg::strip_url_text(reference);
  // An absolute reference stands on its own.
  if (auto absolute = parse_url(cleaned)) return absolute;
  CurluPtr u(curl_url_dup(base.handle.get()));
  if (!u) return std::unexpected("invalid URL: out of memory");
  // Setting a URL on a handle that already holds one resolves it against that one. A failure
  // reported from here on is that of this second attempt.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid URL: ") + curl_url_strerror(rc));
  return finish(std::move(u));
}

std::expected<ParsedUrl, std::string> parse_standard_url(std::string_view text, const ParsedUrl* base) {
  // A base that came from parse_url has no `standard` and counts as no base, so a relative
  // reference then fails.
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
  // Moved last, because the fields above are read from it.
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
