/*
 * Signs an envelope in place: settle payload_hash first, then build the signing bytes that include
 * it, then store the signature. An old `sig` does not enter those bytes, so an envelope can be
 * signed again.
 */
#include "velmora/vrim_envelope/sign.hpp"

#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_envelope/canonical.hpp"

namespace velmora::vrim_envelope::sign {

std::expected<void, error::Error> sign_envelope(Envelope& env, const vrim_crypto::ed25519::SigningKey& key) {
  if (env.enc == "none") {
    if (env.payload) {
      auto hash = canonical::payload_hash(*env.payload);
      if (!hash) return std::unexpected(hash.error());
      // Replaces any hash the caller had set. Without a payload, the existing payload_hash is
      // signed as it stands.
      env.payload_hash = std::move(*hash);
    }
  } else if (env.payload_hash.empty()) {
    return std::unexpected(error::Error::invalid_envelope("encrypted envelope requires payload_hash before signing"));
  }
  auto bytes = canonical::signing_bytes(env);
  // A failure here leaves payload_hash already updated.
  if (!bytes) return std::unexpected(bytes.error());
  env.sig = vrim_crypto::base64url::encode(vrim_crypto::ed25519::sign(key, *bytes));
  return {};
}

}  // namespace velmora::vrim_envelope::sign
