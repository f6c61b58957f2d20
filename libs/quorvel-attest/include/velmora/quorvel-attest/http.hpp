#pragma once
// The blocking HTTP client of the verifier (libcurl): GET and POST with headers and a text
// body, whole bodies, a 30-second connection time-out and no read or total time-out, at most
// 5 redirects, HTTPS verified against the roots given (never the system store).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::quorvel_attest {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // The trusted roots as one PEM bundle (production: the built-in web roots). HTTPS requests
  // fail when it is empty.
  std::string_view roots_pem;
  // Use the proxy variables of the environment (http_proxy, https_proxy, no_proxy...).
  bool proxy_from_env = false;
  long connect_timeout_seconds = 30;
  long max_redirects = 5;
  // Statuses of 400 or above are failures (kind Status) instead of responses.
  bool status_400_is_error = true;
  // Largest body read; a longer one fails with kind Body, "response too big for into_string".
  std::optional<size_t> max_body;
  // Only https, also for every redirect (downloads whose address came from a peer).
  bool https_only = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // of the final response, names as sent
  // First header with this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpFailure {
  enum class Kind {
    Transport,  // no connection, TLS failure, time-out, too many redirects, bad URL
    Status,     // status of 400 or above (when status_400_is_error); `response` holds it
    Body,       // the body could not be read whole or exceeded max_body
  };
  Kind kind;
  std::string message;  // the client's own text ("status code 503" for Status)
  HttpResponse response;
};

std::expected<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpHeaders& headers,
                                                  const HttpClientOptions& options);
std::expected<HttpResponse, HttpFailure> http_post(const std::string& url, const HttpHeaders& headers,
                                                   std::string_view body, const HttpClientOptions& options);

// Percent-decoding ("%2F" -> "/"; "+" stays "+"); a malformed escape is kept as it is.
std::string url_decode(std::string_view text);

}  // namespace velmora::quorvel_attest
