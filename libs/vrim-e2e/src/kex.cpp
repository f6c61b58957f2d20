/*
 * Computes the client's side of the hybrid key agreement for a request and turns a 64-byte hybrid
 * secret into a content key. The two steps are separate because replies use derive_content_key
 * too, with a secret agreed in another way and another label.
 */
#include "velmora/vrim_e2e/kex.hpp"

#include <string>

#include "velmora/vrim_crypto/hkdf.hpp"
#include "velmora/vrim_crypto/secure.hpp"
#include "velmora/vrim_crypto/x25519.hpp"

namespace velmora::vrim_e2e::kex {

namespace kem = vrim_crypto::mlkem768;

std::expected<RequestSecret, error::Error> client_request_shared_secret(
    const EngineIdentity& identity, std::span<const uint8_t, 32> x25519_secret,
    std::optional<std::span<const uint8_t, 32>> mlkem_m) {
  return client_request_shared_secret(identity, vrim_crypto::x25519::SecretKey::from_bytes(x25519_secret), mlkem_m);
}

std::expected<RequestSecret, error::Error> client_request_shared_secret(
    const EngineIdentity& identity, const vrim_crypto::x25519::SecretKey& x25519_secret,
    std::optional<std::span<const uint8_t, 32>> mlkem_m) {
  auto ek_bytes = identity.mlkem_encap_bytes();
  if (!ek_bytes) return std::unexpected(ek_bytes.error());
  auto ek = vrim_transport::hybrid::parse_encapsulation_key(*ek_bytes);
  if (!ek) return std::unexpected(error::Error::transport(ek.error()));
  // A given message makes the ciphertext and secret repeatable, which the vectors depend on;
  // without one, each call gives a different pair.
  auto enc = mlkem_m ? kem::encapsulate_with(*ek, *mlkem_m) : kem::encapsulate(*ek);

  auto peer = identity.x25519_public_bytes();
  if (!peer) return std::unexpected(peer.error());
  auto x_shared = x25519_secret.agree(*peer);
  if (!x_shared) {
    // The ML-KEM secret already exists when the X25519 step fails, so this exit has to wipe it as
    // the normal path does.
    vrim_crypto::secure_wipe(enc.shared_secret);
    return std::unexpected(error::Error::transport(vrim_transport::error::Error::x25519()));
  }
  RequestSecret out{vrim_transport::hybrid::combine_shared_secrets(enc.shared_secret, *x_shared), enc.ciphertext};
  vrim_crypto::secure_wipe(enc.shared_secret);
  vrim_crypto::secure_wipe(*x_shared);
  return out;
}

std::expected<ContentKey, error::Error> derive_content_key(std::span<const uint8_t, 64> secret, std::string_view label,
                                                           std::string_view engine_id, std::string_view kid,
                                                           std::string_view nonce) {
  // The label comes directly after the fixed prefix and keeps the two directions apart: a request
  // to engine-7f3a starts with "VRIM-E2E-v1requestengine-7f3a", followed by kid and nonce. Both
  // sides must join the same parts in the same order to reach the same key.
  std::string info = "VRIM-E2E-v1";
  info.append(label).append(engine_id).append(kid).append(nonce);
  ContentKey key;
  if (!vrim_crypto::hkdf::sha256(key, secret,
                                 std::span(reinterpret_cast<const uint8_t*>(info.data()), info.size())))
    return std::unexpected(error::Error::e2e("hkdf expand"));
  return key;
}

}  // namespace velmora::vrim_e2e::kex
