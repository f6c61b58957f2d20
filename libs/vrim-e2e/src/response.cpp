/*
 * Decrypts one reply chunk using the request envelope it answers and the client's key exchange.
 * The server share and the client's secrets give the hybrid secret, the request's engine id, kid
 * and nonce turn it into the response key, and the request's iv serves as base nonce for the
 * stream code. Nothing is kept between calls, so chunks can be decrypted in any order.
 */
#include "velmora/vrim_e2e/response.hpp"

#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/secure.hpp"
#include "velmora/vrim_e2e/kex.hpp"
#include "velmora/vrim_e2e/stream.hpp"

namespace velmora::vrim_e2e::response {

std::expected<std::vector<uint8_t>, error::Error> decrypt_response_chunk(const vrim_envelope::Envelope& request,
                                                                         const vrim_transport::ClientKeyExchange& client,
                                                                         std::string_view server_share, uint32_t seq,
                                                                         std::string_view ciphertext) {
  auto share_bytes = vrim_crypto::base64url::decode(server_share);
  if (!share_bytes) return std::unexpected(error::Error::e2e("server_share"));
  auto share = vrim_transport::ServerKeyExchange::from_bytes(*share_bytes);
  if (!share) return std::unexpected(error::Error::transport(share.error()));
  auto secret = vrim_transport::hybrid::client_shared_secret(client, *share);
  if (!secret) return std::unexpected(error::Error::transport(secret.error()));

  // Only an absent id falls back. An id that is present but empty is used as it is and gives a
  // different key.
  const std::string_view engine_id = request.engine_id ? std::string_view(*request.engine_id) : kFallbackEngineId;
  auto key = kex::derive_content_key(secret->bytes, "response", engine_id, request.kid, request.nonce);
  if (!key) return std::unexpected(key.error());

  // From here on a content key exists, so the iv errors below leave through this helper, which
  // wipes it first.
  auto fail = [&](const char* text) {
    vrim_crypto::secure_wipe(*key);
    return std::unexpected(error::Error::e2e(text));
  };
  if (!request.iv) return fail("iv");
  auto iv = vrim_crypto::base64url::decode(*request.iv);
  if (!iv) return fail("iv");
  // The fixed-size span below requires exactly 12 bytes.
  if (iv->size() != 12) return fail("iv len");

  auto plain = stream::decrypt_chunk(*key, std::span<const uint8_t, 12>(iv->data(), 12), seq, ciphertext);
  vrim_crypto::secure_wipe(*key);
  return plain;
}

}  // namespace velmora::vrim_e2e::response
