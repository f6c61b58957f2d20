/*
 * Opens one encrypted response chunk with the key exchange of a registered session and hands the
 * plaintext back as base64url text. This method stores nothing per chunk: the caller supplies the
 * request envelope, server share and sequence number each time.
 */
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/secure.hpp"
#include "velmora/vrim_e2e/response.hpp"
#include "vrim_client/state.hpp"

namespace velmora::vrim_client {

std::expected<std::string, VrimClientError> VrimClientState::client_decrypt_response_chunk(
    const ClientDecryptRequest& req) const {
  // The lock is held only for the lookup; the session stays alive through our reference.
  const auto session = sessions_.find(req.client_session);
  if (!session) return std::unexpected(VrimClientError::unknown_session());
  auto plain = vrim_e2e::response::decrypt_response_chunk(req.request_envelope, session->exchange, req.server_share,
                                                          req.seq, req.ciphertext);
  if (!plain) return std::unexpected(VrimClientError::e2e(plain.error()));
  std::string text = vrim_crypto::base64url::encode(*plain);
  // The decrypted bytes are zeroed once their encoded copy exists.
  vrim_crypto::secure_wipe(plain->data(), plain->size());
  return text;
}

}  // namespace velmora::vrim_client
