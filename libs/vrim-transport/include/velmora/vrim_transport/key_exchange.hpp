#pragma once
// The key shares of the hybrid ML-KEM-768 + X25519 agreement.
//   client share (1,216 bytes) = ML-KEM-768 encapsulation key (1,184) || X25519 public key (32)
//   server share (1,120 bytes) = ML-KEM-768 ciphertext (1,088) || X25519 public key (32)
#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "velmora/vrim_crypto/mlkem768.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "velmora/vrim_transport/error.hpp"

namespace velmora::vrim_transport {

constexpr size_t kClientShareSize = 1216;
constexpr size_t kServerShareSize = 1120;
constexpr size_t kHybridSecretSize = 64;

// The 64-byte hybrid secret (ML-KEM secret first, then the X25519 secret), wiped when dropped.
struct HybridSecret {
  std::array<uint8_t, kHybridSecretSize> bytes{};
  HybridSecret() = default;
  HybridSecret(const HybridSecret&) = default;
  HybridSecret& operator=(const HybridSecret&) = default;
  ~HybridSecret();
};

// The client half of one response key agreement. Its secret parts never leave the process.
class ClientKeyExchange {
 public:
  // Fresh keys from the operating system's random source.
  static ClientKeyExchange generate();
  // From fixed secrets: the ML-KEM seed d || z and the X25519 secret; for tests and vectors.
  static ClientKeyExchange from_secrets(std::span<const uint8_t, vrim_crypto::mlkem768::kSeedSize> mlkem_seed,
                                        std::span<const uint8_t, 32> x25519_secret);

  ClientKeyExchange(const ClientKeyExchange&) = default;
  ClientKeyExchange& operator=(const ClientKeyExchange&) = default;
  ~ClientKeyExchange();

  const std::array<uint8_t, kClientShareSize>& public_share() const { return share_; }
  const vrim_crypto::mlkem768::DecapsulationKey& decapsulation_key() const { return dk_; }
  const std::array<uint8_t, 32>& x25519_secret() const { return x25519_secret_; }
  const vrim_crypto::x25519::SecretKey& x25519_key() const { return x25519_key_; }

 private:
  ClientKeyExchange(vrim_crypto::x25519::SecretKey key) : x25519_key_(std::move(key)) {}
  std::array<uint8_t, kClientShareSize> share_{};
  vrim_crypto::mlkem768::DecapsulationKey dk_;
  std::array<uint8_t, 32> x25519_secret_{};
  // The same secret in the crypto library's key object, made once for every agreement of the session.
  vrim_crypto::x25519::SecretKey x25519_key_;
};

class ServerKeyExchange {
 public:
  // Exactly 1,120 bytes, else an invalid-share-length error.
  static std::expected<ServerKeyExchange, error::Error> from_bytes(std::span<const uint8_t> bytes);
  const std::array<uint8_t, kServerShareSize>& bytes() const { return bytes_; }

 private:
  ServerKeyExchange() = default;
  std::array<uint8_t, kServerShareSize> bytes_{};
};

namespace hybrid {

// The response-direction secret: decapsulation of the share's ciphertext (implicit rejection:
// a tampered ciphertext gives an unrelated secret), then X25519 with the share's public key.
std::expected<HybridSecret, error::Error> client_shared_secret(const ClientKeyExchange& client,
                                                               std::span<const uint8_t> server_share);
std::expected<HybridSecret, error::Error> client_shared_secret(const ClientKeyExchange& client,
                                                               const ServerKeyExchange& server);

// An engine's encapsulation key: 1,184 bytes passing the modulus check.
std::expected<vrim_crypto::mlkem768::EncapsulationKey, error::Error> parse_encapsulation_key(
    std::span<const uint8_t> bytes);

HybridSecret combine_shared_secrets(std::span<const uint8_t, 32> mlkem_secret, std::span<const uint8_t, 32> x25519_secret);

}  // namespace hybrid
}  // namespace velmora::vrim_transport
