/*
 * Posts a nonce to an edge's challenge endpoint and returns the parsed response together with the
 * nonce and the base URL used, so later checks can tie the answer to this request.
 */
#include "velmora/quorvel-attest/challenge_client.hpp"

#include <algorithm>

#include "velmora/core/utf8_lossy.hpp"
#include "velmora/quorvel-attest/http.hpp"

namespace velmora::quorvel_attest {

namespace {

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 steps 2 bytes, 0xE2 steps 3. Cutting between
    // sequences keeps the error text valid UTF-8.
    i += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

AttestResult<ChallengeOutcome> challenge_edge(const AttestContext& ctx, std::string_view base_url,
                                              std::span<const uint8_t, 32> nonce) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v1/attestation/challenge";

  HttpClientOptions o;
  o.roots_pem = ctx.roots_pem;
  o.max_body = kChallengeBodyLimit;
  auto r = http_post(url, {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                     quorvel_platform::challenge_request_body(nonce), o);
  if (!r) {
    // Body failures keep their own message; the others gain the method and URL.
    if (r.error().kind == HttpFailure::Kind::Body) return std::unexpected(AttestError::http(r.error().message));
    return std::unexpected(AttestError::http("POST " + url + ": " + r.error().message));
  }
  const std::string body = core::to_utf8_lossy(r->body);
  // Only 200 is accepted, and other statuses quote at most 240 characters of the body.
  if (r->status != 200)
    return std::unexpected(
        AttestError::challenge("HTTP " + std::to_string(r->status) + ": " + first_chars(body, 240)));
  auto parsed = quorvel_platform::AttestationChallengeResponse::parse(body);
  if (!parsed) return std::unexpected(AttestError::challenge("decode response: " + parsed.error()));
  ChallengeOutcome out;
  out.response = std::move(*parsed);
  out.base_url = std::move(base);
  std::copy(nonce.begin(), nonce.end(), out.nonce.begin());
  return out;
}

}  // namespace velmora::quorvel_attest
