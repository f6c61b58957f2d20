#pragma once
#include <array>
#include <expected>

#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_transport/key_exchange.hpp"

namespace velmora::vrim_e2e {

// One response session: the client's key exchange and its X25519 public key.
struct ClientSession {
  vrim_transport::ClientKeyExchange exchange;
  std::array<uint8_t, 32> x25519_public;

  static std::expected<ClientSession, error::Error> generate();
  // From a given exchange (fixed secrets in tests).
  static std::expected<ClientSession, error::Error> from_exchange(vrim_transport::ClientKeyExchange exchange);
};

}  // namespace velmora::vrim_e2e
