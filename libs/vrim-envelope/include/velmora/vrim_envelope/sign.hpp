#pragma once
#include <expected>

#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_envelope/envelope.hpp"
#include "velmora/vrim_envelope/error.hpp"

namespace velmora::vrim_envelope::sign {

// Fills payload_hash for a plaintext envelope with a payload, then writes `sig` over the
// signing bytes. On failure `sig` is left as it was.
std::expected<void, error::Error> sign_envelope(Envelope& env, const vrim_crypto::ed25519::SigningKey& key);

}  // namespace velmora::vrim_envelope::sign
