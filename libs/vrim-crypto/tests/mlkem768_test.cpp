/*
 * Tests key generation, encapsulation and decapsulation against stored vectors, and the key
 * parsers against inputs altered at chosen offsets. Calls with a given seed or message have
 * reproducible outputs that can be compared exactly, while other tests use fresh random keys.
 * Altered ciphertexts are expected to decapsulate to a different, repeatable secret, not to fail.
 * Compression is compared with integer arithmetic over its whole input range, and a long run folds
 * its outputs into one final hash.
 */
#include <gtest/gtest.h>

#include "velmora/vrim_crypto/keccak.hpp"
#include "velmora/vrim_crypto/mlkem768.hpp"
#include "vrim-crypto/tests/vectors.hpp"

using namespace velmora::vrim_crypto;
using namespace velmora::test;
namespace kem = velmora::vrim_crypto::mlkem768;

TEST(MlKem768, KnownAnswersFromAnIndependentImplementation) {
  const auto vectors = load_vrim_vectors("vrim-crypto", "mlkem768.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    const auto seed = unhex(v["d_z"]);
    const auto kp = kem::generate_from_seed(fixed<64>(seed));
    EXPECT_EQ(to_vec(kp.ek_bytes()), unhex(v["ek"]));
    EXPECT_EQ(to_vec(kp.dk.bytes()), unhex(v["dk"]));

    auto ek = kem::parse_encapsulation_key(unhex(v["ek"]));
    ASSERT_TRUE(ek);
    const auto m = unhex(v["m"]);
    const auto enc = kem::encapsulate_with(*ek, fixed<32>(m));
    EXPECT_EQ(to_vec(enc.ciphertext), unhex(v["ciphertext"]));
    EXPECT_EQ(to_vec(enc.shared_secret), unhex(v["shared_secret"]));

    const auto ct = unhex(v["ciphertext"]);
    EXPECT_EQ(to_vec(kem::decapsulate(kp.dk, fixed<1088>(ct))), unhex(v["shared_secret"]));
    // Implicit rejection: a tampered ciphertext gives J(z || c), not an error.
    const auto bad = unhex(v["tampered_ciphertext"]);
    EXPECT_EQ(to_vec(kem::decapsulate(kp.dk, fixed<1088>(bad))), unhex(v["tampered_shared_secret"]));
  }
}

TEST(MlKem768, EncapsulationKeyInputCheck) {
  const auto kp = kem::generate_from_seed(fixed<64>(std::vector<uint8_t>(64, 9)));
  std::vector<uint8_t> ek(kp.ek_bytes().begin(), kp.ek_bytes().end());
  ASSERT_TRUE(kem::parse_encapsulation_key(ek));

  // Each polynomial takes 384 bytes: 256 coefficients of 12 bits, low bits first. The first
  // coefficient is byte 0 plus the low nibble of byte 1; the high nibble belongs to the second and
  // is kept. For 3329 = 0xd01, byte 0 becomes 0x01 and the low nibble 0xd.
  auto with_first_coefficient = [&](uint16_t value, size_t poly) {
    auto e = ek;
    e[384 * poly] = static_cast<uint8_t>(value);
    e[384 * poly + 1] = static_cast<uint8_t>((e[384 * poly + 1] & 0xf0) | (value >> 8));
    return e;
  };
  // Coefficients must be below q = 3329, so 3328 is the largest accepted value.
  EXPECT_TRUE(kem::parse_encapsulation_key(with_first_coefficient(3328, 0)));
  EXPECT_FALSE(kem::parse_encapsulation_key(with_first_coefficient(3329, 0)));
  EXPECT_FALSE(kem::parse_encapsulation_key(with_first_coefficient(4095, 2)));
  // The last coefficient of the vector (high nibble pair of the last three bytes).
  auto last = ek;
  // Byte 1151 holds the top eight bits of the last coefficient, so 0xff makes it at least 0xff0 =
  // 4080, over the limit.
  last[1151] = 0xff;
  EXPECT_FALSE(kem::parse_encapsulation_key(last));
  // rho is free-form.
  auto rho = ek;
  // Byte 1183 is the last of the 32 bytes of rho, which follow 1152 bytes of coefficients.
  rho[1183] ^= 0xff;
  EXPECT_TRUE(kem::parse_encapsulation_key(rho));
  EXPECT_FALSE(kem::parse_encapsulation_key(std::span(ek).first(1183)));
  ek.push_back(0);
  EXPECT_FALSE(kem::parse_encapsulation_key(ek));
}

TEST(MlKem768, DecapsulationKeyFromItsBytes) {
  const auto kp = kem::generate_from_seed(fixed<64>(std::vector<uint8_t>(64, 7)));
  const auto bytes = kp.dk.bytes();
  auto parsed = kem::parse_decapsulation_key(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes(), bytes);
  const auto enc = kem::encapsulate(kp.dk.encapsulation_key());
  EXPECT_EQ(kem::decapsulate(*parsed, enc.ciphertext), enc.shared_secret);
  // A ciphertext that does not re-encrypt takes z from the parsed key: the same rejection secret.
  auto flipped = enc.ciphertext;
  flipped[5] ^= 1;
  EXPECT_EQ(kem::decapsulate(*parsed, flipped), kem::decapsulate(kp.dk, flipped));

  // The 2400-byte key is s (1152 bytes), ek (1184), H(ek) (32) and z (32), so offset 1152 + 1184
  // is the first byte of the hash.
  auto changed = [&](size_t at, uint8_t x) {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    b[at] ^= x;
    return b;
  };
  EXPECT_FALSE(kem::parse_decapsulation_key(changed(1152 + 1184, 1)));  // H(ek) does not match
  EXPECT_FALSE(kem::parse_decapsulation_key(changed(1152 + 100, 1)));   // ek no longer matches H(ek)
  auto over = std::vector<uint8_t>(bytes.begin(), bytes.end());
  over[0] = 0xff;
  over[1] |= 0x0f;  // first coefficient of s: 4095
  EXPECT_FALSE(kem::parse_decapsulation_key(over));
  EXPECT_FALSE(kem::parse_decapsulation_key(std::span(bytes).first(2399)));
}

TEST(MlKem768, RandomKeysAgreeAndBitFlipsAreRejectedImplicitly) {
  for (int i = 0; i < 20; ++i) {
    const auto kp = kem::generate();
    const auto enc = kem::encapsulate(kp.dk.encapsulation_key());
    EXPECT_EQ(kem::decapsulate(kp.dk, enc.ciphertext), enc.shared_secret);
    auto flipped = enc.ciphertext;
    // Each round hits a different byte: i * 53 runs from 0 to 1007, inside the 1088-byte
    // ciphertext.
    flipped[size_t(i) * 53 % flipped.size()] ^= 0x10;
    const auto other = kem::decapsulate(kp.dk, flipped);
    EXPECT_NE(other, enc.shared_secret);
    EXPECT_EQ(kem::decapsulate(kp.dk, flipped), other);  // deterministic
  }
}

TEST(MlKem768, CompressionMatchesExactRounding) {
  for (int d : {1, 4, 10}) {
    // For d = 1, x = 833 gives (3332 + 3329) / 6658 = 1, while x = 3328 gives 16641 / 6658 = 2,
    // which the modulo wraps to 0.
    for (uint32_t x = 0; x < 3329; ++x) {
      // round(2^d * x / q) mod 2^d with exact integer arithmetic (ties round up).
      const uint32_t exact = ((x << (d + 1)) + 3329) / (2 * 3329) % (1u << d);
      ASSERT_EQ(kem::compress(static_cast<uint16_t>(x), d), exact) << "d=" << d << " x=" << x;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      // For d = 1, y = 1 gives (6658 + 2) / 4 = 1665, half of q rounded up.
      const uint32_t exact = (y * 2 * 3329 + (1u << d)) / (2u << d);  // round(q * y / 2^d)
      ASSERT_EQ(kem::decompress(static_cast<uint16_t>(y), d), exact) << "d=" << d << " y=" << y;
    }
  }
}

// 10,000 rounds of key generation, encapsulation and decapsulation (of the real ciphertext and
// of a random one), every output folded into a running SHAKE128; the final value is the one the
// independent implementation computes (data/gen-mlkem-iterated.mjs describes the rounds).
TEST(MlKem768, TenThousandRoundsAgreeWithAnIndependentImplementation) {
  const auto expected = load_vrim_vectors("vrim-crypto", "mlkem768-iterated.json");
  const int rounds = expected["rounds"].get<int>();
  ASSERT_EQ(rounds, 10000);
  auto rand = keccak::shake128();
  auto acc = keccak::shake128();
  // The input is fixed, so rand yields the same stream on every run.
  rand.absorb({});
  std::array<uint8_t, kem::kSeedSize> d_z;
  std::array<uint8_t, kem::kMessageSize> m;
  kem::Ciphertext random_ct;
  for (int i = 0; i < rounds; ++i) {
    // The order of draws from rand (d_z, m, random ciphertext) and of absorbs into acc is part of
    // the expected value; moving or dropping one changes the final hash.
    rand.squeeze(d_z);
    const auto kp = kem::generate_from_seed(d_z);
    acc.absorb(kp.ek_bytes());
    acc.absorb(kp.dk.bytes());
    rand.squeeze(m);
    const auto enc = kem::encapsulate_with(kp.dk.encapsulation_key(), m);
    ASSERT_EQ(kem::decapsulate(kp.dk, enc.ciphertext), enc.shared_secret) << "round " << i;
    acc.absorb(enc.ciphertext);
    acc.absorb(enc.shared_secret);
    rand.squeeze(random_ct);
    // A random ciphertext almost surely fails re-encryption, so this folds in a rejection secret.
    acc.absorb(kem::decapsulate(kp.dk, random_ct));
  }
  std::array<uint8_t, 32> value;
  acc.squeeze(value);
  EXPECT_EQ(velmora::core::hex_encode(value), expected["shake128"].get<std::string>());
}
