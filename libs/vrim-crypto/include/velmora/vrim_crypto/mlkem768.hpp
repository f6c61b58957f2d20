#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation with the encapsulation-key input check,
// and decapsulation with implicit rejection. Every step that touches secret data runs in time
// independent of that data.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace velmora::vrim_crypto::mlkem768 {

constexpr size_t kEncapsulationKeySize = 1184;
constexpr size_t kDecapsulationKeySize = 2400;
constexpr size_t kCiphertextSize = 1088;
constexpr size_t kSharedSecretSize = 32;
constexpr size_t kSeedSize = 64;  // d || z
constexpr size_t kMessageSize = 32;

constexpr int kK = 3;
constexpr int kN = 256;
constexpr int16_t kQ = 3329;

using SharedSecret = std::array<uint8_t, kSharedSecretSize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;

struct Poly {
  int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

struct InvalidKey {};
struct Internal;

// An encapsulation key that passed the modulus check, expanded for use.
class EncapsulationKey {
 public:
  const std::array<uint8_t, kEncapsulationKeySize>& bytes() const { return bytes_; }

 private:
  friend struct Internal;
  std::array<uint8_t, kEncapsulationKeySize> bytes_{};
  std::array<uint8_t, 32> hash_{};  // H(ek)
  PolyVec t_hat_{};
  Matrix a_transposed_{};  // entry (i, j) is A[j][i]
};

// Length check (1,184 bytes) and the FIPS 203 modulus check (every 12-bit coefficient below q).
std::expected<EncapsulationKey, InvalidKey> parse_encapsulation_key(std::span<const uint8_t> bytes);

class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  ~DecapsulationKey();
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;

  // The 2,400-byte FIPS 203 encoding: dk_pke || ek || H(ek) || z.
  std::array<uint8_t, kDecapsulationKeySize> bytes() const;
  const EncapsulationKey& encapsulation_key() const { return ek_; }

 private:
  friend struct Internal;
  PolyVec s_hat_{};
  EncapsulationKey ek_;
  std::array<uint8_t, 32> z_{};
};

// The 2,400-byte encoding of bytes() above: length, the modulus checks of both vectors and the
// FIPS 203 hash check (the H(ek) it holds must be that of the ek it holds).
std::expected<DecapsulationKey, InvalidKey> parse_decapsulation_key(std::span<const uint8_t> bytes);

struct KeyPair {
  DecapsulationKey dk;
  const std::array<uint8_t, kEncapsulationKeySize>& ek_bytes() const { return dk.encapsulation_key().bytes(); }
};

// Key generation with randomness from the operating system.
KeyPair generate();
// Deterministic key generation from d || z (ML-KEM.KeyGen_internal); for tests and vectors.
KeyPair generate_from_seed(std::span<const uint8_t, kSeedSize> d_z);

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};
// Encapsulation with a fresh random message.
Encapsulation encapsulate(const EncapsulationKey& ek);
// Deterministic encapsulation from the message m (ML-KEM.Encaps_internal); for tests and vectors.
Encapsulation encapsulate_with(const EncapsulationKey& ek, std::span<const uint8_t, kMessageSize> m);

// Decapsulation never fails: a ciphertext that does not re-encrypt to itself yields the
// implicit-rejection secret J(z || c).
SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> c);

// Exposed for tests of the arithmetic: Compress_d and Decompress_d on one coefficient.
uint16_t compress(uint16_t x, int d);
uint16_t decompress(uint16_t y, int d);

}  // namespace velmora::vrim_crypto::mlkem768
