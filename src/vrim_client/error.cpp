/*
 * Renders an error as the text a command returns: fixed wording for the plain kinds, a prefix plus
 * the inner error's text for the three library kinds, and the stored string as it is for a
 * message.
 */
#include "vrim_client/error.hpp"

namespace velmora::vrim_client {

std::string VrimClientError::to_string() const {
  switch (kind_) {
    case Kind::UnknownSession: return "unknown client session";
    case Kind::InvalidSeed: return "VRIM envelope signing seed must be 64 hex characters";
    case Kind::SeedNotConfigured: return "envelope signing seed not configured";
    case Kind::MissingResponseSession: return "expected a client response session but none was returned";
    case Kind::EpochMergeFailed: return "e2e.ephemeral_epoch merge failed: envelope missing e2e object";
    case Kind::Crypto:
      // The get throws unless the variant holds the type that belongs to the kind; the factories
      // pair the two.
      return "vrim crypto: " + std::string(vrim_crypto::ed25519::to_string(std::get<vrim_crypto::ed25519::Error>(inner_)));
    case Kind::E2e: return "vrim e2e: " + std::get<vrim_e2e::error::Error>(inner_).to_string();
    case Kind::Envelope: return "vrim envelope: " + std::get<vrim_envelope::error::Error>(inner_).to_string();
    case Kind::Message: return std::get<std::string>(inner_);
  }
  return {};
}

}  // namespace velmora::vrim_client
