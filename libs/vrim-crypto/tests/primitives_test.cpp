/*
 * Tests the X25519, Ed25519, HKDF, ChaCha20-Poly1305 and SHA-256 functions against known answers,
 * and checks that altered or unsuitable input is turned down. Most cases come from vector files
 * whose hex fields are decoded first, with fixed supplying the sizes that key and nonce parameters
 * demand. The last test runs a separate list of inputs that must be refused and checks its size,
 * so a shortened list cannot pass unnoticed.
 */
#include <gtest/gtest.h>

#include "velmora/vrim_crypto/aead.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_crypto/hash.hpp"
#include "velmora/vrim_crypto/hkdf.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "vrim-crypto/tests/vectors.hpp"

using namespace velmora::vrim_crypto;
using namespace velmora::test;

TEST(X25519, KnownAnswersAndRefusalOfLowOrderPoints) {
  for (const auto& v : load_vrim_vectors("vrim-crypto", "x25519.json")) {
    const auto secret = unhex(v["secret"]), peer = unhex(v["peer_public"]);
    EXPECT_EQ(to_vec(x25519::public_key(fixed<32>(secret))), unhex(v["public"]));
    EXPECT_EQ(to_vec(x25519::shared_secret(fixed<32>(secret), fixed<32>(peer)).value()), unhex(v["shared"]));
  }
  // u = 0 and u = 1 are points of small order: the result would be all zeros.
  std::array<uint8_t, 32> secret{};
  // The secret's value does not matter: X25519 clamps it to a multiple of 8, and multiplying these
  // points by that gives zero.
  secret.fill(0x42);
  std::array<uint8_t, 32> zero{}, one{};
  one[0] = 1;
  EXPECT_FALSE(x25519::shared_secret(secret, zero));
  EXPECT_FALSE(x25519::shared_secret(secret, one));
}

TEST(Ed25519, KnownAnswersDeterminismAndVerification) {
  for (const auto& v : load_vrim_vectors("vrim-crypto", "ed25519.json")) {
    const auto seed = unhex(v["seed"]), msg = unhex(v["message"]);
    const auto key = ed25519::secret_key_from_bytes(fixed<32>(seed));
    EXPECT_EQ(to_vec(key.public_key()), unhex(v["public"]));
    const auto sig = ed25519::sign(key, msg);
    EXPECT_EQ(to_vec(sig), unhex(v["signature"]));
    // Ed25519 derives its nonce from the key and message, so signing twice must give the same
    // bytes.
    EXPECT_EQ(ed25519::sign(key, msg), sig);
    EXPECT_TRUE(ed25519::verify(key.public_key(), msg, sig));
    auto bad = sig;
    // Byte 5 lies in R, the first half of the signature. The length stays right, so the expected
    // error is failed verification, not a bad encoding.
    bad[5] ^= 1;
    EXPECT_EQ(ed25519::verify(key.public_key(), msg, bad).error(), ed25519::Error::SignatureVerificationFailed);
  }
  EXPECT_EQ(ed25519::to_string(ed25519::Error::InvalidPublicKey), "invalid public key");
  EXPECT_EQ(ed25519::to_string(ed25519::Error::InvalidSecretKey), "invalid secret key");
  EXPECT_EQ(ed25519::to_string(ed25519::Error::SignatureVerificationFailed), "signature verification failed");
  EXPECT_EQ(ed25519::to_string(ed25519::Error::InvalidSignatureEncoding), "invalid signature encoding");
}

TEST(Hkdf, KnownAnswersWithAbsentSalt) {
  for (const auto& v : load_vrim_vectors("vrim-crypto", "hkdf.json")) {
    std::vector<uint8_t> out(v["length"].get<size_t>());
    ASSERT_TRUE(hkdf::sha256(out, unhex(v["ikm"]), unhex(v["info"])));
    EXPECT_EQ(out, unhex(v["okm"]));
  }
  // HKDF numbers its output blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the
  // limit and 8161 must fail.
  std::vector<uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf::sha256(too_long, std::vector<uint8_t>(32), {}));
}

TEST(ChaCha20Poly1305, KnownAnswersAndTagFailures) {
  for (const auto& v : load_vrim_vectors("vrim-crypto", "chacha20poly1305.json")) {
    const auto key = unhex(v["key"]), nonce = unhex(v["nonce"]), aad = unhex(v["aad"]), pt = unhex(v["plaintext"]);
    const auto sealed = unhex(v["sealed"]);
    EXPECT_EQ(aead::seal(fixed<32>(key), fixed<12>(nonce), aad, pt).value(), sealed);
    EXPECT_EQ(aead::open(fixed<32>(key), fixed<12>(nonce), aad, sealed).value(), pt);
    auto flipped = sealed;
    // The 16-byte tag comes after the ciphertext, so the last byte belongs to the tag.
    flipped.back() ^= 0x80;
    EXPECT_FALSE(aead::open(fixed<32>(key), fixed<12>(nonce), aad, flipped));
    auto other_aad = aad;
    // The tag also covers the length of aad, so even an appended zero byte, which looks like
    // padding, must make opening fail.
    other_aad.push_back(0);
    EXPECT_FALSE(aead::open(fixed<32>(key), fixed<12>(nonce), other_aad, sealed));
    // Fifteen bytes is one short of a tag, even with an empty plaintext.
    EXPECT_FALSE(aead::open(fixed<32>(key), fixed<12>(nonce), aad, std::span(sealed).first(15)));
  }
}

TEST(Sha256, KnownAnswer) {
  const std::string abc = "abc";
  auto d = hash::sha256(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()));
  EXPECT_EQ(velmora::core::hex_encode(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Inputs the independent implementation refuses (data/refused.json, each with its reason) are
// refused here too.
TEST(RefusedInputs, WhatTheIndependentImplementationRefusesIsRefused) {
  const auto refused = load_vrim_vectors("vrim-crypto", "refused.json");
  for (const auto& v : refused["x25519"]) {
    // Adds the entry's recorded reason to a failure message, which shows which case broke.
    SCOPED_TRACE(v["why"].get<std::string>());
    const auto secret = unhex(v["secret"]), peer = unhex(v["peer_public"]);
    EXPECT_FALSE(x25519::shared_secret(fixed<32>(secret), fixed<32>(peer)));
  }
  for (const auto& v : refused["ed25519"]) {
    SCOPED_TRACE(v["why"].get<std::string>());
    // These buffers go in without fixed, so verify itself sees their lengths.
    EXPECT_FALSE(ed25519::verify(unhex(v["public"]), unhex(v["message"]), unhex(v["signature"])));
  }
  for (const auto& v : refused["chacha20poly1305"]) {
    SCOPED_TRACE(v["why"].get<std::string>());
    const auto key = unhex(v["key"]), nonce = unhex(v["nonce"]);
    EXPECT_FALSE(aead::open(fixed<32>(key), fixed<12>(nonce), unhex(v["aad"]), unhex(v["sealed"])));
  }
  for (const auto& v : refused["hkdf"]) {
    SCOPED_TRACE(v["why"].get<std::string>());
    std::vector<uint8_t> out(v["length"].get<size_t>());
    EXPECT_FALSE(hkdf::sha256(out, unhex(v["ikm"]), unhex(v["info"])));
  }
  // Only the total, 21, is compared, so adding an entry to refused.json needs a change here.
  EXPECT_EQ(refused["x25519"].size() + refused["ed25519"].size() + refused["chacha20poly1305"].size() +
                refused["hkdf"].size(),
            7u + 6u + 7u + 1u);
}
