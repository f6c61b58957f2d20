/*
 * Carries an envelope failure as a value: a kind, up to two texts and a crypto error code. Static
 * factories build each case through the private constructor and put the details in the slots that
 * to_string() reads back for that kind. A new kind therefore needs an enumerator, a factory and a
 * branch in to_string() that agree on what the slots hold.
 */
#pragma once
// Errors of the envelope layer. The client raises only canonicalization and invalid-envelope
// errors; the other cases name the receiver's checks and are declared for it.
#include <string>

#include "velmora/vrim_crypto/ed25519.hpp"

namespace velmora::vrim_envelope::error {

class Error {
 public:
  // Selects which of the stored details mean something. InvalidSignature and PayloadHashMismatch
  // carry none.
  enum class Kind {
    Crypto,
    Json,
    Canonicalization,
    InvalidEnvelope,
    UnsupportedVersion,
    UnsupportedAlgorithm,
    UnsupportedEncryption,
    InvalidTimestamp,
    Replay,
    InvalidSignature,
    PayloadHashMismatch,
    InvalidModelId,
    EncryptionFailed,
    DecryptionFailed,
    InvalidRecipient,
  };

  // The two empty arguments skip the text slots to reach the crypto code.
  static Error crypto(vrim_crypto::ed25519::Error e) { return Error(Kind::Crypto, {}, {}, e); }
  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error canonicalization(std::string text) { return Error(Kind::Canonicalization, std::move(text)); }
  static Error invalid_envelope(std::string text) { return Error(Kind::InvalidEnvelope, std::move(text)); }
  static Error unsupported_version(std::string text) { return Error(Kind::UnsupportedVersion, std::move(text)); }
  static Error unsupported_algorithm(std::string text) { return Error(Kind::UnsupportedAlgorithm, std::move(text)); }
  static Error unsupported_encryption(std::string text) { return Error(Kind::UnsupportedEncryption, std::move(text)); }
  static Error invalid_timestamp(std::string text) { return Error(Kind::InvalidTimestamp, std::move(text)); }
  // Slot order matters: to_string() prints the first text as the kid and the second as the nonce.
  static Error replay(std::string kid, std::string nonce) { return Error(Kind::Replay, std::move(kid), std::move(nonce)); }
  static Error invalid_signature() { return Error(Kind::InvalidSignature); }
  static Error payload_hash_mismatch() { return Error(Kind::PayloadHashMismatch); }
  static Error invalid_model_id(std::string text) { return Error(Kind::InvalidModelId, std::move(text)); }
  static Error encryption_failed(std::string text) { return Error(Kind::EncryptionFailed, std::move(text)); }
  static Error decryption_failed(std::string text) { return Error(Kind::DecryptionFailed, std::move(text)); }
  static Error invalid_recipient(std::string expected, std::string got) {
    return Error(Kind::InvalidRecipient, std::move(expected), std::move(got));
  }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  // The default crypto code is a filler that lets the other kinds omit it; it says nothing about a
  // key unless the kind is Crypto.
  explicit Error(Kind kind, std::string a = {}, std::string b = {},
                 vrim_crypto::ed25519::Error crypto = vrim_crypto::ed25519::Error::InvalidPublicKey)
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), crypto_(crypto) {}

  Kind kind_;
  // Replay keeps kid and nonce here, InvalidRecipient the expected and the received recipient;
  // kinds with a single text use a_ alone.
  std::string a_, b_;
  vrim_crypto::ed25519::Error crypto_;
};

}  // namespace velmora::vrim_envelope::error
