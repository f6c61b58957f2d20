/*
 * Turns a payload and a base envelope into an encrypted envelope, with an optional response
 * session, epoch and signature. The order matters: encryption first, then the epoch, then the
 * signature over the finished envelope, and registration last. Each failure returns before
 * registration, so it uses up no session id.
 */
#include <memory>

#include "velmora/core/text.hpp"
#include "velmora/vrim_e2e/request.hpp"
#include "vrim_client/sign.hpp"
#include "vrim_client/state.hpp"

namespace velmora::vrim_client {

std::expected<ClientEncryptResponse, VrimClientError> VrimClientState::client_encrypt_request(
    const ClientEncryptRequest& req) const {
  const auto& identity = req.engine;
  // An envelope without an engine id passes; "engine-other" against the identity "engine-test-1"
  // is refused before anything is encrypted.
  if (req.base_envelope.engine_id && *req.base_envelope.engine_id != identity.engine_id)
    return std::unexpected(VrimClientError::message("engine_id mismatch: envelope=" + *req.base_envelope.engine_id +
                                                    " identity=" + identity.engine_id));

  // Keys are made without the registry lock; the session is registered only at the end.
  std::shared_ptr<vrim_e2e::ClientSession> session;
  if (req.want_response_session) {
    auto s = vrim_e2e::ClientSession::generate();
    if (!s) return std::unexpected(VrimClientError::e2e(s.error()));
    session = std::make_shared<vrim_e2e::ClientSession>(std::move(*s));
  }

  Envelope env = req.base_envelope;
  std::optional<std::span<const uint8_t>> share;
  if (session) share = std::span<const uint8_t>(session->exchange.public_share());
  if (auto r = vrim_e2e::request::encrypt_request(env, identity, req.payload, share); !r)
    return std::unexpected(VrimClientError::e2e(r.error()));

  if (req.ephemeral_epoch) {
    const std::string_view epoch = core::trim_unicode(*req.ephemeral_epoch);
    // An epoch of blanks only counts as absent; "  epoch-42\n" is merged as "epoch-42".
    if (!epoch.empty()) {
      if (!env.e2e || !env.e2e->is_object()) return std::unexpected(VrimClientError::epoch_merge_failed());
      (*env.e2e)["ephemeral_epoch"] = std::string(epoch);
    }
  }

  if (req.sign)
    if (auto r = sign_with(env, signing_key_); !r) return std::unexpected(r.error());

  // Both fields receive the same final envelope, epoch and signature included.
  ClientEncryptResponse out{env, env, std::nullopt};
  if (req.want_response_session) {
    if (!session) return std::unexpected(VrimClientError::missing_response_session());
    out.client_session = sessions_.insert(std::move(session));
  }
  return out;
}

}  // namespace velmora::vrim_client
