/*
 * Adapts the library's envelope signing to the client's error type: an absent key is refused
 * before the envelope is touched, and a signing failure is wrapped as an envelope error.
 */
#include "vrim_client/sign.hpp"

#include "velmora/vrim_envelope/sign.hpp"

namespace velmora::vrim_client {

std::expected<void, VrimClientError> sign_with(vrim_envelope::Envelope& env,
                                               const std::optional<vrim_crypto::ed25519::SigningKey>& key) {
  if (!key) return std::unexpected(VrimClientError::seed_not_configured());
  if (auto r = vrim_envelope::sign::sign_envelope(env, *key); !r) return std::unexpected(VrimClientError::envelope(r.error()));
  return {};
}

}  // namespace velmora::vrim_client
