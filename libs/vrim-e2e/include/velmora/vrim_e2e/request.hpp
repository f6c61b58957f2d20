#pragma once
// Request encryption: a plaintext base envelope becomes an envelope addressed to one engine.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_e2e/identity.hpp"
#include "velmora/vrim_envelope/envelope.hpp"

namespace velmora::vrim_e2e {

// The `e2e` object of an encrypted envelope, written with its members in this order.
struct E2eFields {
  std::string kex = "X25519MLKEM768";
  std::optional<std::string> client_share;
  std::optional<std::string> mlkem_ciphertext;
  std::string client_x25519;
  std::string content_alg = "chacha20poly1305";
  std::string engine_mlkem_encap;
  std::string engine_x25519;
  std::optional<std::string> server_share;  // the engine's side; never written by the client

  Value to_json() const;
};

// The payload's compact JSON text: members in their order, no white space, only the quote,
// the backslash and control characters escaped, numbers in the canonical form with negative
// zero written -0.0.
std::expected<std::string, std::string> compact_json(const Value& v);

namespace request {

// Every random input of one encryption; given only by tests and vectors.
struct Randomness {
  std::array<uint8_t, 32> x25519_secret;
  std::array<uint8_t, 32> mlkem_m;
  std::array<uint8_t, 12> iv;
};

// Encrypts `payload` into `env` for the engine. With `client_share` (the response session's
// 1,216-byte share) the engine can answer. On failure the envelope may be half filled.
std::expected<void, error::Error> encrypt_request(vrim_envelope::Envelope& env, const EngineIdentity& identity,
                                                  const Value& payload,
                                                  std::optional<std::span<const uint8_t>> client_share);
std::expected<void, error::Error> encrypt_request_with(vrim_envelope::Envelope& env, const EngineIdentity& identity,
                                                       const Value& payload,
                                                       std::optional<std::span<const uint8_t>> client_share,
                                                       const Randomness& rnd);

}  // namespace request
}  // namespace velmora::vrim_e2e
