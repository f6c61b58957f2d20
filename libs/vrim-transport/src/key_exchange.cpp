/*
 * Makes the client's key share and turns the server's share into the 64-byte hybrid secret. Random
 * and fixed keys take the same path, as `generate` only supplies random bytes to `from_secrets`.
 * The agreement checks the length first, then obtains the ML-KEM and X25519 secrets and joins them
 * in that order. Secrets held in plain local arrays are wiped by hand once they have been copied
 * on.
 */
#include "velmora/vrim_transport/key_exchange.hpp"

#include <cstring>

#include "velmora/vrim_crypto/random.hpp"
#include "velmora/vrim_crypto/secure.hpp"

namespace velmora::vrim_transport {

namespace kem = vrim_crypto::mlkem768;

HybridSecret::~HybridSecret() { vrim_crypto::secure_wipe(bytes); }

// Objects can be copied, and each copy wipes its own array.
ClientKeyExchange::~ClientKeyExchange() { vrim_crypto::secure_wipe(x25519_secret_); }

ClientKeyExchange ClientKeyExchange::from_secrets(std::span<const uint8_t, kem::kSeedSize> mlkem_seed,
                                                  std::span<const uint8_t, 32> x25519_secret) {
  // The constructor needs the X25519 key object, so this comes first and the other members are
  // filled in afterwards.
  ClientKeyExchange c(vrim_crypto::x25519::SecretKey::from_bytes(x25519_secret));
  // Only the decapsulation key is kept, because the encapsulation key can be read back from it.
  c.dk_ = kem::generate_from_seed(mlkem_seed).dk;
  std::memcpy(c.x25519_secret_.data(), x25519_secret.data(), 32);
  const auto& ek = c.dk_.encapsulation_key().bytes();
  std::memcpy(c.share_.data(), ek.data(), ek.size());
  const auto& pub = c.x25519_key_.public_key();
  // The public key starts right after the encapsulation key: 1,184 + 32 = 1,216 bytes, which fills
  // the share exactly.
  std::memcpy(c.share_.data() + ek.size(), pub.data(), pub.size());
  return c;
}

ClientKeyExchange ClientKeyExchange::generate() {
  auto seed = vrim_crypto::os_random<kem::kSeedSize>();
  auto x = vrim_crypto::os_random<32>();
  ClientKeyExchange c = from_secrets(seed, x);
  // `from_secrets` has taken what it needs by now, so the local copies can go.
  vrim_crypto::secure_wipe(seed);
  vrim_crypto::secure_wipe(x);
  return c;
}

std::expected<ServerKeyExchange, error::Error> ServerKeyExchange::from_bytes(std::span<const uint8_t> bytes) {
  // The copy below reads a fixed 1,120 bytes, so a shorter input must be turned away first.
  if (bytes.size() != kServerShareSize) return std::unexpected(error::Error::invalid_share_length(kServerShareSize, bytes.size()));
  ServerKeyExchange s;
  std::memcpy(s.bytes_.data(), bytes.data(), kServerShareSize);
  return s;
}

namespace hybrid {

// Both sides have to join the halves in this order, or they end up with different secrets.
HybridSecret combine_shared_secrets(std::span<const uint8_t, 32> mlkem_secret, std::span<const uint8_t, 32> x25519_secret) {
  HybridSecret h;
  std::memcpy(h.bytes.data(), mlkem_secret.data(), 32);
  std::memcpy(h.bytes.data() + 32, x25519_secret.data(), 32);
  return h;
}

std::expected<HybridSecret, error::Error> client_shared_secret(const ClientKeyExchange& client,
                                                               std::span<const uint8_t> server_share) {
  // Makes the two fixed-size views below valid: bytes 0 to 1,087 are the ciphertext and 1,088 to
  // 1,119 the public key.
  if (server_share.size() != kServerShareSize)
    return std::unexpected(error::Error::invalid_share_length(kServerShareSize, server_share.size()));
  auto kem_secret = kem::decapsulate(client.decapsulation_key(),
                                     std::span<const uint8_t, kem::kCiphertextSize>(server_share.data(), kem::kCiphertextSize));
  auto x_secret =
      client.x25519_key().agree(std::span<const uint8_t, 32>(server_share.data() + kem::kCiphertextSize, 32));
  // The ML-KEM secret already exists at this point, so this exit has to wipe it too.
  if (!x_secret) {
    vrim_crypto::secure_wipe(kem_secret);
    return std::unexpected(error::Error::x25519());
  }
  HybridSecret h = combine_shared_secrets(kem_secret, *x_secret);
  vrim_crypto::secure_wipe(kem_secret);
  vrim_crypto::secure_wipe(*x_secret);
  return h;
}

std::expected<HybridSecret, error::Error> client_shared_secret(const ClientKeyExchange& client,
                                                               const ServerKeyExchange& server) {
  // The array has the right size by its type, so the length error cannot occur on this path.
  return client_shared_secret(client, server.bytes());
}

std::expected<kem::EncapsulationKey, error::Error> parse_encapsulation_key(std::span<const uint8_t> bytes) {
  // A wrong length is reported with both numbers; a key of the right length that is refused gives
  // the ML-KEM error instead.
  if (bytes.size() != kem::kEncapsulationKeySize)
    return std::unexpected(error::Error::invalid_share_length(kem::kEncapsulationKeySize, bytes.size()));
  auto ek = kem::parse_encapsulation_key(bytes);
  if (!ek) return std::unexpected(error::Error::ml_kem("invalid encapsulation key"));
  return std::move(*ek);
}

}  // namespace hybrid
}  // namespace velmora::vrim_transport
