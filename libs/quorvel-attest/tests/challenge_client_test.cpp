// The challenge exchange with the edge: request shape and every failure kind.
#include <gtest/gtest.h>

#include <array>

#include "fakes/simple_http_server.hpp"
#include "velmora/quorvel-attest/challenge_client.hpp"

namespace qa = velmora::quorvel_attest;
using velmora::fakes::SimpleHttpServer;
using velmora::fakes::SimpleReply;
using velmora::fakes::SimpleRequest;

// Adds two slashes to the base URL and expects a clean request path, so joining the path must not
// leave doubled slashes.
TEST(ChallengeClient, SendsTheNonceAndTrimsTrailingSlashes) {
  SimpleHttpServer edge([](const SimpleRequest&) { return SimpleReply{200, {}, "{\"not\":\"a response\"}"}; });
  const std::array<uint8_t, 32> zero{};
  auto r = qa::challenge_edge(qa::AttestContext{}, edge.base_url() + "//", zero);
  ASSERT_FALSE(r);  // the shape is refused, but the request was made as it should be
  const auto seen = edge.seen();
  // One request exactly: a refused answer must not cause a retry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/attestation/challenge");
  // The 32 zero bytes are 256 bits, which take 43 base64 characters of 6 bits each. All are A, and
  // no padding sign is sent.
  EXPECT_EQ(seen[0].body, "{\"nonce_b64\":\"" + std::string(43, 'A') + "\"}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(r.error().display().rfind("challenge: decode response: ", 0), 0u) << r.error().display();
}

// Each row pairs one server reply with the error it must produce. The two replies of spaces sit on
// either side of the size limit: at exactly 10 MiB the body is read and fails as JSON, one byte
// more fails on size.
TEST(ChallengeClient, FailureKinds) {
  const std::string junk(300, 'x');
  struct Case {
    std::string name;
    SimpleReply reply;
    std::string error;  // the expected display, {url} standing for the request URL
    bool prefix_only = false;
  } cases[] = {
      {"503 is a failed request", {503, {}, "busy"}, "http: POST {url}: status code 503"},
      // The status is looked at before the body is read: its size does not matter then.
      {"a 503 with a body over 10 MiB is a failed request", {503, {}, std::string(10 * 1024 * 1024 + 1, 'b')},
       "http: POST {url}: status code 503"},
      {"204 is not an answer", {204, {}, ""}, "challenge: HTTP 204: "},
      {"a redirect without a target is cut to 240 characters", {302, {}, junk}, "challenge: HTTP 302: " + std::string(240, 'x')},
      {"non-JSON at 200", {200, {}, junk}, "challenge: decode response: ", true},
      {"exactly 10 MiB is read", {200, {}, std::string(10 * 1024 * 1024, ' ')}, "challenge: decode response: ", true},
      {"one byte more is refused", {200, {}, std::string(10 * 1024 * 1024 + 1, ' ')}, "http: response too big for into_string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so its address is known only now and the placeholder is filled in
    // below.
    SimpleHttpServer edge([&](const SimpleRequest&) { return c.reply; });
    const std::array<uint8_t, 32> nonce{};
    auto r = qa::challenge_edge(qa::AttestContext{}, edge.base_url(), nonce);
    ASSERT_FALSE(r);
    std::string want = c.error;
    if (auto p = want.find("{url}"); p != std::string::npos)
      want.replace(p, 5, edge.base_url() + "/v1/attestation/challenge");
    // The decoder's own wording follows this prefix, so those rows compare only the start.
    if (c.prefix_only)
      EXPECT_EQ(r.error().display().rfind(want, 0), 0u) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), want);
  }
}
