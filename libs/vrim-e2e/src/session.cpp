/*
 * Builds a response session from a key exchange, either freshly generated or supplied by the
 * caller.
 */
#include "velmora/vrim_e2e/session.hpp"

#include <cstring>

namespace velmora::vrim_e2e {

std::expected<ClientSession, error::Error> ClientSession::from_exchange(vrim_transport::ClientKeyExchange exchange) {
  const auto& share = exchange.public_share();
  if (share.size() != vrim_transport::kClientShareSize) return std::unexpected(error::Error::e2e("client share x25519"));
  std::array<uint8_t, 32> pub;
  // The X25519 key is the last 32 bytes of the share, at offset 1216 - 32 = 1184. It is copied
  // before the exchange is moved from.
  std::memcpy(pub.data(), share.data() + share.size() - 32, 32);
  return ClientSession{std::move(exchange), pub};
}

std::expected<ClientSession, error::Error> ClientSession::generate() {
  return from_exchange(vrim_transport::ClientKeyExchange::generate());
}

}  // namespace velmora::vrim_e2e
