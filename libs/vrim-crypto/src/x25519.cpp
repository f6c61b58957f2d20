/*
 * Wraps libcrypto's X25519 in a SecretKey that holds the parsed private key and its public key.
 * from_bytes builds both, and agree reuses the parsed key for each peer; the free functions build
 * a temporary SecretKey for a single use. Failure to build a key aborts, while a failed agreement
 * is returned to the caller.
 */
#include "velmora/vrim_crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::vrim_crypto::x25519 {

SecretKey SecretKey::from_bytes(std::span<const uint8_t, kKeySize> secret) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  SecretKey key;
  // Every 32-byte value is a valid secret; a failure means the crypto library is unusable.
  if (!pkey) {
    std::fputs("fatal: X25519 key creation failed in libcrypto\n", stderr);
    std::abort();
  }
  // The pointer is held as void, so the deleter casts it back for EVP_PKEY_free.
  key.pkey_ = std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  size_t len = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey, key.public_.data(), &len) != 1 || len != kKeySize) {
    std::fputs("fatal: X25519 key creation failed in libcrypto\n", stderr);
    std::abort();
  }
  return key;
}

std::expected<Key, AgreementError> SecretKey::agree(std::span<const uint8_t, kKeySize> peer_public) const {
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_.get()), nullptr);
  Key out;
  size_t len = out.size();
  // The chain stops at the first failure, a null ctx or peer included. A peer point of small
  // order, such as u = 0, fails in EVP_PKEY_derive because the result would be all zeros.
  const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kKeySize;
  // Both calls accept null, so this path serves success and failure alike.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!ok) return std::unexpected(AgreementError{});
  return out;
}

Key public_key(std::span<const uint8_t, kKeySize> secret) { return SecretKey::from_bytes(secret).public_key(); }

std::expected<Key, AgreementError> shared_secret(std::span<const uint8_t, kKeySize> secret,
                                                 std::span<const uint8_t, kKeySize> peer_public) {
  return SecretKey::from_bytes(secret).agree(peer_public);
}

}  // namespace velmora::vrim_crypto::x25519
