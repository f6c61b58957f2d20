/*
 * Carries a failure from one of the layers below the encryption, or from the encryption itself, as
 * one value: a kind plus either the lower layer's own error object or a text. The named
 * constructors pair each kind with the variant alternative it needs, and to_string relies on that
 * pairing when it puts the layer's name in front, as in "e2e: iv len".
 */
#pragma once
#include <string>
#include <variant>

#include "velmora/vrim_envelope/error.hpp"
#include "velmora/vrim_transport/error.hpp"

namespace velmora::vrim_e2e::error {

class Error {
 public:
  enum class Kind { Transport, Envelope, Crypto, E2e };

  static Error transport(vrim_transport::error::Error e) { return Error(Kind::Transport, std::move(e)); }
  static Error envelope(vrim_envelope::error::Error e) { return Error(Kind::Envelope, std::move(e)); }
  // The authenticated cipher's only failure.
  static Error aead() { return Error(Kind::Crypto, std::string("aead::Error")); }
  static Error e2e(std::string text) { return Error(Kind::E2e, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::Transport: return "transport: " + std::get<vrim_transport::error::Error>(inner_).to_string();
      case Kind::Envelope: return "envelope: " + std::get<vrim_envelope::error::Error>(inner_).to_string();
      case Kind::Crypto: return "crypto: " + std::get<std::string>(inner_);
      case Kind::E2e: return "e2e: " + std::get<std::string>(inner_);
    }
    return {};
  }

 private:
  using Inner = std::variant<std::string, vrim_transport::error::Error, vrim_envelope::error::Error>;
  // Private, so that a kind is joined to its alternative only in the constructors above; on a
  // mismatch std::get in to_string would throw std::bad_variant_access.
  Error(Kind k, Inner inner) : kind_(k), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

}  // namespace velmora::vrim_e2e::error
