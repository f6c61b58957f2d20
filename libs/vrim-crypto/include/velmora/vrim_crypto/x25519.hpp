#pragma once
// X25519 (RFC 7748).
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace velmora::vrim_crypto::x25519 {

constexpr size_t kKeySize = 32;
using Key = std::array<uint8_t, kKeySize>;

// The failure of a key agreement: the crypto library refuses a result of all zeros (a
// low-order peer key), as a contributory exchange must.
struct AgreementError {};

// A secret key held in the crypto library's key object, with its public key computed once:
// for a key that takes part in more than one operation. Copies share the key object, which is
// only read after creation and may be used from several threads.
class SecretKey {
 public:
  static SecretKey from_bytes(std::span<const uint8_t, kKeySize> secret);
  const Key& public_key() const { return public_; }
  std::expected<Key, AgreementError> agree(std::span<const uint8_t, kKeySize> peer_public) const;

 private:
  std::shared_ptr<void> pkey_;
  Key public_{};
};

// The public key of a 32-byte secret (scalar multiplication of the base point 9).
Key public_key(std::span<const uint8_t, kKeySize> secret);
std::expected<Key, AgreementError> shared_secret(std::span<const uint8_t, kKeySize> secret,
                                                 std::span<const uint8_t, kKeySize> peer_public);

}  // namespace velmora::vrim_crypto::x25519
