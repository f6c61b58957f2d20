#pragma once
// The confidential client's managed state: the envelope-signing key made at start-up and the
// registry of response sessions.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "bridge/app.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"
#include "vrim_client/error.hpp"
#include "vrim_client/sessions.hpp"
#include "vrim_client/types.hpp"

namespace velmora::vrim_client {

// Reads `vrim-envelope-signing-seed.hex` from the resource folder (then from the build tree's
// resource folder), trimmed. Never fails: a missing or unreadable file, or an empty text, gives
// no seed.
std::optional<std::string> load_signing_seed_hex(const bridge::AppHandle& app);

class VrimClientState {
 public:
  // Without a seed: a client without a signing key. With one: the trimmed, lower-cased text
  // must be exactly 64 hex digits ("VRIM envelope signing seed must be 64 hex characters").
  // Decodes the seed text and wipes it (the caller's string is left all zero bytes).
  static std::expected<std::shared_ptr<VrimClientState>, std::string> create(std::optional<std::string>&& seed_hex);

  bool has_signing_key() const { return signing_key_.has_value(); }

  std::expected<ClientEncryptResponse, VrimClientError> client_encrypt_request(const ClientEncryptRequest& req) const;
  // The plaintext in base64url without padding.
  std::expected<std::string, VrimClientError> client_decrypt_response_chunk(const ClientDecryptRequest& req) const;
  void client_free_session(uint64_t id) const;
  uint64_t active_session_count() const;

 private:
  std::optional<vrim_crypto::ed25519::SigningKey> signing_key_;
  mutable SessionRegistry sessions_;
};

}  // namespace velmora::vrim_client
