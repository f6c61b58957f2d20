#include "velmora/vrim_crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::vrim_crypto::x25519 {

Key public_key(std::span<const uint8_t, kKeySize> secret) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  Key out;
  size_t len = out.size();
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != kKeySize) {
    std::fputs("fatal: X25519 key creation failed in libcrypto\n", stderr);
    std::abort();
  }
  EVP_PKEY_free(pkey);
  return out;
}

std::expected<Key, AgreementError> shared_secret(std::span<const uint8_t, kKeySize> secret,
                                                 std::span<const uint8_t, kKeySize> peer_public) {
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size());
  EVP_PKEY_CTX* ctx = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  Key out;
  size_t len = out.size();
  const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == kKeySize;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(own);
  if (!ok) return std::unexpected(AgreementError{});
  return out;
}

}  // namespace velmora::vrim_crypto::x25519
