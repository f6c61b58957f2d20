#pragma once
// Request-direction key agreement and the derivation of content keys.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "velmora/vrim_crypto/mlkem768.hpp"
#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "velmora/vrim_e2e/identity.hpp"
#include "velmora/vrim_transport/key_exchange.hpp"

namespace velmora::vrim_e2e::kex {

struct RequestSecret {
  vrim_transport::HybridSecret secret;
  vrim_crypto::mlkem768::Ciphertext mlkem_ciphertext;
};

// Encapsulates to the engine's ML-KEM key and agrees X25519 with `x25519_secret`. The ML-KEM
// message comes from the operating system unless `mlkem_m` is given (tests and vectors only).
std::expected<RequestSecret, error::Error> client_request_shared_secret(
    const EngineIdentity& identity, std::span<const uint8_t, 32> x25519_secret,
    std::optional<std::span<const uint8_t, 32>> mlkem_m = std::nullopt);
// The same with the X25519 secret already in a key object.
std::expected<RequestSecret, error::Error> client_request_shared_secret(
    const EngineIdentity& identity, const vrim_crypto::x25519::SecretKey& x25519_secret,
    std::optional<std::span<const uint8_t, 32>> mlkem_m = std::nullopt);

// HKDF-SHA-256 without salt over the 64-byte secret, info "VRIM-E2E-v1" || label || engine id
// || kid || nonce (plain concatenation), 32 bytes.
using ContentKey = std::array<uint8_t, 32>;
std::expected<ContentKey, error::Error> derive_content_key(std::span<const uint8_t, 64> secret, std::string_view label,
                                                           std::string_view engine_id, std::string_view kid,
                                                           std::string_view nonce);

}  // namespace velmora::vrim_e2e::kex
