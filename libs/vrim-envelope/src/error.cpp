/*
 * Renders an error as one line of text: the kind picks a fixed prefix, and the stored details
 * follow it. The tests compare some of these texts word for word.
 */
#include "velmora/vrim_envelope/error.hpp"

namespace velmora::vrim_envelope::error {

std::string Error::to_string() const {
  // There is no default branch, so compilers that check enum switches can warn when a new kind
  // lacks a text.
  switch (kind_) {
    case Kind::Crypto: return "vrim crypto error: " + std::string(vrim_crypto::ed25519::to_string(crypto_));
    case Kind::Json: return "json error: " + a_;
    case Kind::Canonicalization: return "canonicalization error: " + a_;
    case Kind::InvalidEnvelope: return "invalid envelope: " + a_;
    case Kind::UnsupportedVersion: return "unsupported vrim_version: " + a_;
    case Kind::UnsupportedAlgorithm: return "unsupported alg: " + a_;
    case Kind::UnsupportedEncryption: return "unsupported enc: " + a_;
    case Kind::InvalidTimestamp: return "invalid timestamp: " + a_;
    case Kind::Replay: return "replay detected for kid=" + a_ + " nonce=" + b_;
    case Kind::InvalidSignature: return "invalid signature";
    case Kind::PayloadHashMismatch: return "payload hash mismatch";
    case Kind::InvalidModelId: return "invalid model id: " + a_;
    case Kind::EncryptionFailed: return "encryption failed: " + a_;
    case Kind::DecryptionFailed: return "decryption failed: " + a_;
    case Kind::InvalidRecipient: return "invalid recipient: expected " + a_ + ", got " + b_;
  }
  // Reached just when kind_ holds a value outside the enumerators; it also gives the function a
  // return on that path.
  return a_;
}

}  // namespace velmora::vrim_envelope::error
