#include <gtest/gtest.h>

#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/random.hpp"
#include "velmora/vrim_transport/key_exchange.hpp"
#include "vrim-crypto/tests/vectors.hpp"

using namespace velmora::vrim_transport;
using namespace velmora::vrim_crypto;
using namespace velmora::test;

namespace {

// What an engine does with a client share: encapsulate to its key, agree with its X25519 key.
struct EngineSide {
  std::vector<uint8_t> server_share;
  std::array<uint8_t, 64> secret;
};
// Splits the share at byte 1,184, then answers with the ciphertext followed by its own public key,
// 1,088 + 32 = 1,120 bytes. It joins the secrets with the library's own function, so the test
// compares the agreed halves and not a second way of joining them.
EngineSide engine_answer(const std::array<uint8_t, kClientShareSize>& share) {
  auto ek = hybrid::parse_encapsulation_key(std::span(share).first(1184)).value();
  auto enc = mlkem768::encapsulate(ek);
  auto x_secret = os_random<32>();
  auto x_shared = x25519::shared_secret(x_secret, std::span<const uint8_t, 32>(share.data() + 1184, 32)).value();
  EngineSide out;
  out.server_share.assign(enc.ciphertext.begin(), enc.ciphertext.end());
  auto pub = x25519::public_key(x_secret);
  out.server_share.insert(out.server_share.end(), pub.begin(), pub.end());
  out.secret = hybrid::combine_shared_secrets(enc.shared_secret, x_shared).bytes;
  return out;
}

}  // namespace

TEST(ClientKeyExchange, ShareLayoutAndAgreementWithAnEngine) {
  const auto client = ClientKeyExchange::generate();
  const auto& share = client.public_share();
  EXPECT_TRUE(hybrid::parse_encapsulation_key(std::span(share).first(1184)));
  EXPECT_EQ(to_vec(std::span(share).subspan(1184)), to_vec(x25519::public_key(client.x25519_secret())));

  const auto engine = engine_answer(share);
  auto secret = hybrid::client_shared_secret(client, engine.server_share);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->bytes, engine.secret);
  EXPECT_EQ(hybrid::client_shared_secret(client, ServerKeyExchange::from_bytes(engine.server_share).value())->bytes,
            engine.secret);

  // A flipped ciphertext bit still gives 64 bytes: the ML-KEM half changes, the X25519 half not.
  auto flipped = engine.server_share;
  // Byte 100 lies inside the ciphertext, which ends at byte 1,087, so the X25519 key behind it
  // stays intact.
  flipped[100] ^= 0x04;
  auto other = hybrid::client_shared_secret(client, flipped);
  ASSERT_TRUE(other);
  EXPECT_NE(to_vec(std::span(other->bytes).first(32)), to_vec(std::span(engine.secret).first(32)));
  EXPECT_EQ(to_vec(std::span(other->bytes).subspan(32)), to_vec(std::span(engine.secret).subspan(32)));
}

TEST(ClientKeyExchange, FixedSecretsGiveTheIndependentShare) {
  const auto v = load_vrim_vectors("vrim-e2e", "requests.json")["client"];
  // The 64 bytes are the ML-KEM seed's two 32-byte parts in one piece.
  const auto client = ClientKeyExchange::from_secrets(fixed<64>(unhex(v["mlkem_d_z"])), fixed<32>(unhex(v["x25519_secret"])));
  EXPECT_EQ(base64url::encode(client.public_share()), v["share"].get<std::string>());
}

TEST(HybridErrors, LengthsKeysAndLowOrderPoints) {
  const auto client = ClientKeyExchange::generate();
  // 1,119 and 1,121 are one byte short and one byte over; 0 covers an empty share.
  for (size_t n : {0, 1000, 1119, 1121}) {
    std::vector<uint8_t> share(n, 1);
    auto r = hybrid::client_shared_secret(client, share);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid share length: expected 1120, got " + std::to_string(n));
    // Both ways of taking a server share must report a wrong length in the same words.
    EXPECT_EQ(ServerKeyExchange::from_bytes(share).error().to_string(), r.error().to_string());
  }

  // Starts from a valid key, so the changed coefficient is the only reason for the refusal.
  std::vector<uint8_t> ek(client.public_share().begin(), client.public_share().begin() + 1184);
  auto r = hybrid::parse_encapsulation_key(std::span(ek).first(1183));
  EXPECT_EQ(r.error().to_string(), "invalid share length: expected 1184, got 1183");
  ek[0] = 0x01;
  // Coefficients are packed in 12 bits, low bits first: byte 0 gives 0x01 and the low half of byte
  // 1 gives 0xd, so the value is 0xd01. The modulus is 3329 and the largest allowed value 3328.
  // The upper half of byte 1 belongs to the next coefficient and is kept.
  ek[1] = static_cast<uint8_t>((ek[1] & 0xf0) | 0x0d);  // first coefficient 0xd01 = 3329
  EXPECT_EQ(hybrid::parse_encapsulation_key(ek).error().to_string(), "ml-kem error: invalid encapsulation key");

  // A server X25519 key of small order: the agreement is refused rather than keyed with zeros.
  auto engine = engine_answer(client.public_share());
  // The ciphertext in front of byte 1,088 stays valid, so only the X25519 step can fail.
  std::fill(engine.server_share.begin() + 1088, engine.server_share.end(), 0);
  EXPECT_EQ(hybrid::client_shared_secret(client, engine.server_share).error().to_string(), "x25519 error");
}
