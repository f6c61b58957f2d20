/*
 * Checks the Keccak code against OpenSSL's SHA-3 and SHAKE, and against itself: input and output
 * cut into pieces must give the one-shot result, and the four-way permutation must equal four
 * single ones. Generated inputs use fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "velmora/vrim_crypto/keccak.hpp"

using namespace velmora::vrim_crypto;

namespace {

std::vector<uint8_t> openssl_digest(const char* name, std::span<const uint8_t> in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  // An XOF writes as many bytes as asked for; the other digests write their own fixed length, so
  // out_len must not be smaller than that.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

}  // namespace

TEST(Keccak, MatchesOpenSslAcrossBlockBoundaries) {
  // The lengths straddle the block sizes, 72 bytes for SHA3-512 and 136 for SHA3-256 and SHAKE256,
  // where padding moves into a new block.
  for (size_t n : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1184, 2000}) {
    auto in = random_bytes(n, uint32_t(n));
    auto h256 = keccak::sha3_256(in);
    auto h512 = keccak::sha3_512(in);
    EXPECT_EQ(std::vector<uint8_t>(h256.begin(), h256.end()), openssl_digest("SHA3-256", in, 32)) << n;
    EXPECT_EQ(std::vector<uint8_t>(h512.begin(), h512.end()), openssl_digest("SHA3-512", in, 64)) << n;
    // 300 bytes need three 136-byte blocks, so squeezing has to permute again.
    std::vector<uint8_t> s256(300);
    keccak::shake256(s256, in);
    EXPECT_EQ(s256, openssl_digest("SHAKE256", in, 300)) << n;
  }
}

TEST(Keccak, PiecewiseAbsorbAndSqueezeEqualOneShot) {
  auto in = random_bytes(700, 3);
  const auto expected = openssl_digest("SHAKE128", in, 168 * 5);
  // Absorb in uneven pieces, squeeze in uneven pieces.
  keccak::Sponge s = keccak::shake128();
  // The pieces end at 5, 305 and 700 bytes: the second crosses the 168-byte block edge and the
  // third crosses three more.
  s.absorb(std::span(in).subspan(0, 5));
  s.absorb(std::span(in).subspan(5, 300));
  s.absorb(std::span(in).subspan(305));
  std::vector<uint8_t> got(168 * 5);
  s.squeeze(std::span(got).subspan(0, 1));
  s.squeeze(std::span(got).subspan(1, 200));
  s.squeeze(std::span(got).subspan(201));
  EXPECT_EQ(got, expected);
  // Whole blocks straight from the state, first three then one by one.
  keccak::Sponge b = keccak::shake128();
  b.absorb(in);
  std::vector<uint8_t> blocks(168 * 5);
  b.squeeze_blocks(std::span(blocks).subspan(0, 168 * 3));
  b.squeeze_blocks(std::span(blocks).subspan(168 * 3, 168));
  b.squeeze_blocks(std::span(blocks).subspan(168 * 4, 168));
  EXPECT_EQ(blocks, expected);
}

TEST(Keccak, FourWayPermutationEqualsFourSinglePermutations) {
  uint64_t single[4][25];
  alignas(32) uint64_t packed[25][4];
  // packed holds lane i of state k at [i][k], the transpose of single. The multiplier runs from 1
  // to 100 without repeats, so a mixed-up lane or state shows.
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 25; ++i) single[k][i] = packed[i][k] = 0x9e3779b97f4a7c15ULL * uint64_t(k * 25 + i + 1);
  for (int round = 0; round < 3; ++round) {
    keccak::permute4(packed);
    for (auto& s : single) keccak::permute(s);
  }
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 25; ++i) ASSERT_EQ(packed[i][k], single[k][i]) << k << "/" << i;
}
