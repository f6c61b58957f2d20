/*
 * Defines one error type that joins the client's own failures with those of the signature,
 * encryption and envelope libraries. A kind says what went wrong, and a variant carries the detail
 * if there is one. Errors are built through the static factories, which keep the two in step, and
 * to_string() reads the variant according to the kind.
 */
#pragma once
// The confidential client's errors; a command's error string is exactly to_string().
#include <string>
#include <variant>

#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_envelope/error.hpp"

namespace velmora::vrim_client {

class VrimClientError {
 public:
  enum class Kind {
    UnknownSession,
    InvalidSeed,
    SeedNotConfigured,
    MissingResponseSession,
    EpochMergeFailed,
    // From here on each kind carries a payload; the kinds above leave the variant empty.
    Crypto,
    E2e,
    Envelope,
    Message,
  };

  static VrimClientError unknown_session() { return VrimClientError(Kind::UnknownSession); }
  static VrimClientError invalid_seed() { return VrimClientError(Kind::InvalidSeed); }
  static VrimClientError seed_not_configured() { return VrimClientError(Kind::SeedNotConfigured); }
  static VrimClientError missing_response_session() { return VrimClientError(Kind::MissingResponseSession); }
  static VrimClientError epoch_merge_failed() { return VrimClientError(Kind::EpochMergeFailed); }
  static VrimClientError crypto(vrim_crypto::ed25519::Error e) { return VrimClientError(Kind::Crypto, e); }
  static VrimClientError e2e(vrim_e2e::error::Error e) { return VrimClientError(Kind::E2e, std::move(e)); }
  static VrimClientError envelope(vrim_envelope::error::Error e) { return VrimClientError(Kind::Envelope, std::move(e)); }
  static VrimClientError message(std::string text) { return VrimClientError(Kind::Message, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  using Inner = std::variant<std::monostate, std::string, vrim_crypto::ed25519::Error, vrim_e2e::error::Error,
                             vrim_envelope::error::Error>;
  // Private, so that outside code cannot pair a kind with the wrong payload type; to_string()
  // relies on the match.
  explicit VrimClientError(Kind k, Inner inner = {}) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

}  // namespace velmora::vrim_client
