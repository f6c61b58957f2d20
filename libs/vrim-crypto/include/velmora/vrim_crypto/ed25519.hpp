#pragma once
// Pure Ed25519 (RFC 8032): signing keys from a 32-byte seed, deterministic signatures.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::vrim_crypto::ed25519 {

enum class Error {
  InvalidPublicKey,
  InvalidSecretKey,
  SignatureVerificationFailed,
  InvalidSignatureEncoding,
};
std::string_view to_string(Error e);

constexpr size_t kSeedSize = 32;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;
using Signature = std::array<uint8_t, kSignatureSize>;
using PublicKey = std::array<uint8_t, kPublicKeySize>;

// Keeps the seed (inside the crypto library's key object) and the derived public key.
// Copies share the key; it is read-only after creation and safe to use from several threads.
class SigningKey {
 public:
  const PublicKey& public_key() const { return public_key_; }

 private:
  friend SigningKey secret_key_from_bytes(std::span<const uint8_t, kSeedSize> seed);
  friend Signature sign(const SigningKey& key, std::span<const uint8_t> message);
  std::shared_ptr<void> pkey_;
  PublicKey public_key_{};
};

// Every 32-byte value is a valid seed.
SigningKey secret_key_from_bytes(std::span<const uint8_t, kSeedSize> seed);
Signature sign(const SigningKey& key, std::span<const uint8_t> message);
// RFC 8032 verification: InvalidPublicKey, InvalidSignatureEncoding or SignatureVerificationFailed.
std::expected<void, Error> verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                                  std::span<const uint8_t> signature);

}  // namespace velmora::vrim_crypto::ed25519
