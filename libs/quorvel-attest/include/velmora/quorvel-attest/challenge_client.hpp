#pragma once
// The one request the program makes to the edge's challenge endpoint: a fresh 32-byte nonce
// POSTed to <base>/v1/attestation/challenge, answered with the parsed challenge response
// (checked here only for its shape; the binding is checked by the caller).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/quorvel-attest/context.hpp"
#include "velmora/quorvel-attest/error.hpp"
#include "velmora/quorvel-platform/challenge.hpp"

namespace velmora::quorvel_attest {

inline constexpr size_t kChallengeBodyLimit = 10 * 1024 * 1024;

struct ChallengeOutcome {
  quorvel_platform::AttestationChallengeResponse response;
  std::string base_url;  // every trailing "/" removed
  std::array<uint8_t, 32> nonce{};
};

// Failures: http "POST <url>: <client error>" (no connection, TLS, status 400 or above),
// http "<reader error>" (body over 10 MiB: "response too big for into_string"), challenge
// "HTTP <status>: <first 240 characters>" (any other status but 200), challenge
// "decode response: <reader message>".
AttestResult<ChallengeOutcome> challenge_edge(const AttestContext& ctx, std::string_view base_url,
                                              std::span<const uint8_t, 32> nonce);

}  // namespace velmora::quorvel_attest
