#pragma once
#include <expected>
#include <optional>

#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_envelope/envelope.hpp"
#include "vrim_client/error.hpp"

namespace velmora::vrim_client {

// Signs the envelope with the state's key; without a key: "envelope signing seed not configured".
std::expected<void, VrimClientError> sign_with(vrim_envelope::Envelope& env,
                                               const std::optional<vrim_crypto::ed25519::SigningKey>& key);

}  // namespace velmora::vrim_client
