/*
 * Drives the blocking HTTP client against in-process servers whose handlers choose a reply from
 * the request. It covers headers and bodies, the point at which a status or a large body becomes a
 * failure, the redirect limit, proxy choice and percent decoding. The first test alters one
 * options object as it goes, so its requests depend on the settings made before them.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include "fakes/simple_http_server.hpp"
#include "velmora/quorvel-attest/http.hpp"

namespace qa = velmora::quorvel_attest;
using velmora::fakes::SimpleHttpServer;
using velmora::fakes::SimpleReply;
using velmora::fakes::SimpleRequest;

TEST(BlockingHttp, PostHeadersStatusesAndBodyLimit) {
  SimpleHttpServer server([](const SimpleRequest& r) -> SimpleReply {
    if (r.target == "/echo") return {200, {{"X-Seen", r.header("X-Test")}}, r.method + " " + r.body};
    if (r.target == "/busy") return {503, {}, "try later"};
    if (r.target == "/ten") return {200, {}, std::string(10, 'x')};
    // Each hop redirects to the next lower number until 0 answers, so /hop/5 costs five redirects
    // and six requests.
    if (r.target.rfind("/hop/", 0) == 0) {
      int n = std::stoi(r.target.substr(5));
      if (n == 0) return {200, {}, "arrived"};
      return {302, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
    }
    return {404, {}, ""};
  });
  const std::string base = server.base_url();
  qa::HttpClientOptions o;

  auto echo = qa::http_post(base + "/echo", {{"X-Test", "1"}}, "{\"nonce_b64\":\"A\"}", o);
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "POST {\"nonce_b64\":\"A\"}");
  EXPECT_EQ(echo->header("x-seen"), "1");

  auto busy = qa::http_get(base + "/busy", {}, o);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, qa::HttpFailure::Kind::Status);
  EXPECT_EQ(busy.error().message, "status code 503");
  EXPECT_EQ(busy.error().response.body, "");  // a failed request's body is not read
  // With this off, the same 503 comes back as an ordinary response.
  o.status_400_is_error = false;
  EXPECT_EQ(qa::http_get(base + "/busy", {}, o)->status, 503);

  // The limit is inclusive: ten bytes pass with 10 and fail with 9.
  o.max_body = 10;
  EXPECT_TRUE(qa::http_get(base + "/ten", {}, o));
  o.max_body = 9;
  auto big = qa::http_get(base + "/ten", {}, o);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, qa::HttpFailure::Kind::Body);
  EXPECT_EQ(big.error().message, "response too big for into_string");

  // Back to the defaults, or the 9-byte limit would still apply. Five redirects are followed; a
  // sixth ends as a transport failure.
  o = {};
  auto five = qa::http_get(base + "/hop/5", {}, o);
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "arrived");
  auto six = qa::http_get(base + "/hop/6", {}, o);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().kind, qa::HttpFailure::Kind::Transport);

  auto bad_scheme = qa::http_get("file:///etc/passwd", {}, o);
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().kind, qa::HttpFailure::Kind::Transport);
}

TEST(BlockingHttp, EnvironmentProxyOnlyWhenAsked) {
  SimpleHttpServer origin([](const SimpleRequest&) { return SimpleReply{200, {}, "direct"}; });
  // The proxy echoes the target it received, so the body shows both who answered and that the full
  // URL was sent.
  SimpleHttpServer proxy([](const SimpleRequest& r) { return SimpleReply{200, {}, "via proxy " + r.target}; });
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  qa::HttpClientOptions o;
  o.proxy_from_env = false;
  EXPECT_EQ(qa::http_get(origin.base_url() + "/x", {}, o)->body, "direct");
  o.proxy_from_env = true;
  EXPECT_EQ(qa::http_get(origin.base_url() + "/x", {}, o)->body, "via proxy " + origin.base_url() + "/x");
  ::unsetenv("http_proxy");
}

TEST(BlockingHttp, UrlDecoding) {
  // A literal plus stays a plus instead of becoming a space, and hex digits may be lower case. The
  // malformed %zz and the cut-off %4 pass through unchanged.
  EXPECT_EQ(qa::url_decode("-----BEGIN%20CERT%0A%2b+%zz%4"), "-----BEGIN CERT\n++%zz%4");
}
