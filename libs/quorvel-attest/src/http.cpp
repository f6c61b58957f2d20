/*
 * Performs one blocking HTTP GET or POST through libcurl, with a fresh handle for each call. The
 * request function sets the options and runs the transfer, while two callbacks collect headers and
 * body into a Transfer on its stack. A callback that stops the transfer sets a flag there first,
 * because libcurl itself would report only a general write error. The outcome is then judged in a
 * fixed order: bad status, body too big, other errors.
 */
#include "velmora/quorvel-attest/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "velmora/core/hex.hpp"
#include "velmora/core/text.hpp"

namespace velmora::quorvel_attest {

namespace {

// Global setup has to finish before the first handle is made. With call_once, threads that arrive
// together wait for the one doing it.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Links the callbacks with perform. The callbacks hold a plain pointer to it, which stays valid
// because the transfer ends before perform returns.
struct Transfer {
  CURL* handle = nullptr;
  HttpResponse response;
  std::optional<size_t> max_body;
  bool status_400_is_error = true;
  bool too_big = false;
  bool failed_status = false;  // a status of 400 or above, whose body is not read
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The status is looked at before the body: a failed request's body is neither read nor
  // held to the size limit.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->status_400_is_error && status >= 400) {
    t->failed_status = true;
    return 0;  // aborts the transfer
  }
  // A body of exactly the limit is allowed: with a limit of 10 and 6 bytes held, a chunk of 4 is
  // appended and a chunk of 5 is refused whole.
  if (t->max_body && t->response.body.size() + len > *t->max_body) {
    t->too_big = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, len);
  return len;
}

// libcurl passes one header line per call, including the status line and the blank line at the
// end, which has no colon and is ignored. The full length must be returned even for ignored lines,
// since any other number aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

std::expected<HttpResponse, HttpFailure> perform(const std::string& url, const HttpHeaders& headers,
                                                 const std::string_view* post_body, const HttpClientOptions& o) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "could not create HTTP client", {}});
  CURL* h = curl.get();
  Transfer t;
  t.handle = h;
  t.max_body = o.max_body;
  t.status_400_is_error = o.status_400_is_error;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
  // With no redirects allowed, following is switched off, so a 3xx reply comes back as an ordinary
  // response and not as a "too many redirects" error.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  // Zero means no limit on the whole transfer; only the connection phase is bounded.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // No compressed encoding is requested or decoded, so the size limit counts the bytes as they
  // arrive.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  // Only the roots we are given: no CA file or folder of the system.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob roots{const_cast<char*>(o.roots_pem.data()), o.roots_pem.size(), CURL_BLOB_COPY};
  if (!o.roots_pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  // An empty string turns proxies off; if the option were left unset, libcurl would read the proxy
  // variables of the environment.
  if (!o.proxy_from_env) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (post_body) {
    // No "Expect: 100-continue" round trip; the body is sent as given.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size must be set before the copy below, which uses it to know how much to take. It also
    // lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, std::string(*post_body).c_str());
  }
  // libcurl does not copy the header list, so it must live until the transfer is over; the guard
  // frees it on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, &curl_slist_free_all);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  // The second condition catches error replies without a body, such as an empty 404, for which
  // on_body never runs.
  if (o.status_400_is_error && (t.failed_status || (rc == CURLE_OK && t.response.status >= 400))) {
    std::string msg = "status code " + std::to_string(t.response.status);
    return std::unexpected(HttpFailure{HttpFailure::Kind::Status, std::move(msg), std::move(t.response)});
  }
  if (t.too_big)
    return std::unexpected(HttpFailure{HttpFailure::Kind::Body, "response too big for into_string", std::move(t.response)});
  if (rc != CURLE_OK) {
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // A break after a status has arrived counts as a body failure. Without a status, or with
    // another error code, it is a transport failure.
    auto kind = (rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE) &&
                        t.response.status != 0
                    ? HttpFailure::Kind::Body
                    : HttpFailure::Kind::Transport;
    return std::unexpected(HttpFailure{kind, std::move(msg), std::move(t.response)});
  }
  return std::move(t.response);
}

}  // namespace

// Header names are compared without regard to case. If a header was sent more than once, the first
// value is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (core::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::expected<HttpResponse, HttpFailure> http_get(const std::string& url, const HttpHeaders& headers,
                                                  const HttpClientOptions& options) {
  return perform(url, headers, nullptr, options);
}

std::expected<HttpResponse, HttpFailure> http_post(const std::string& url, const HttpHeaders& headers,
                                                   std::string_view body, const HttpClientOptions& options) {
  // The pointer, not the length, is what marks a POST, so an empty body still sends one.
  return perform(url, headers, &body, options);
}

std::string url_decode(std::string_view s) { return core::percent_decode(s); }

}  // namespace velmora::quorvel_attest
