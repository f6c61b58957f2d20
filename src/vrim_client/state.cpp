/*
 * Builds the client state from an optional seed text and forwards session calls to the registry. A
 * missing seed gives a working state without a key, but a malformed one makes creation fail.
 */
#include "vrim_client/state.hpp"

#include "velmora/vrim_crypto/secure.hpp"
#include "vrim_client/seed.hpp"

namespace velmora::vrim_client {

std::expected<std::shared_ptr<VrimClientState>, std::string> VrimClientState::create(
    std::optional<std::string>&& seed_hex) {
  auto state = std::make_shared<VrimClientState>();
  if (!seed_hex) return state;
  auto key = secret_key_from_seed_hex(*seed_hex);
  // The text is the key: nothing of it stays behind once decoded.
  vrim_crypto::secure_wipe(seed_hex->data(), seed_hex->size());
  // Checked after the wipe, so a rejected text is zeroed too.
  if (!key) return std::unexpected(key.error().to_string());
  state->signing_key_ = std::move(*key);
  return state;
}

void VrimClientState::client_free_session(uint64_t id) const { sessions_.remove(id); }

uint64_t VrimClientState::active_session_count() const { return sessions_.size(); }

}  // namespace velmora::vrim_client
