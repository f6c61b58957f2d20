// ML-KEM-768 after FIPS 203. Coefficients are int16 in Montgomery arithmetic (R = 2^16);
// the NTT follows Algorithms 9 and 10, products Algorithm 11, sampling Algorithms 7 and 8.
#include "velmora/vrim_crypto/mlkem768.hpp"

#include <cstring>

#include "velmora/vrim_crypto/keccak.hpp"
#include "velmora/vrim_crypto/random.hpp"
#include "velmora/vrim_crypto/secure.hpp"

namespace velmora::vrim_crypto::mlkem768 {
namespace {

constexpr int kEta = 2;                 // eta1 = eta2 = 2 for ML-KEM-768
// Bits kept per coefficient of u and v in a ciphertext: 256 * 10 / 8 = 320 bytes per polynomial of
// u, and 256 * 4 / 8 = 128 bytes for v.
constexpr int kDu = 10, kDv = 4;
constexpr size_t kPolyBytes = 384;      // 256 coefficients of 12 bits
constexpr size_t kVecBytes = kK * kPolyBytes;  // 1,152
constexpr size_t kC1Bytes = kK * 320;   // du = 10
constexpr size_t kC2Bytes = 128;        // dv = 4
static_assert(kC1Bytes + kC2Bytes == kCiphertextSize);
static_assert(kVecBytes + 32 == kEncapsulationKeySize);

// Check: 3329 * -3327 = -169 * 65536 + 1. The negative form fits int16.
constexpr int16_t kQinv = -3327;        // q^-1 mod 2^16
constexpr int32_t kMontR = 2285;        // 2^16 mod q

// --- modular arithmetic -------------------------------------------------------------------

constexpr int32_t mod_q(int64_t a) {
  // The remainder in C++ takes the sign of a, so negative results are moved up: -1 becomes 3328.
  int64_t r = a % kQ;
  return static_cast<int32_t>(r < 0 ? r + kQ : r);
}

constexpr int32_t pow_mod(int32_t b, int e) {
  int64_t r = 1;
  for (int i = 0; i < e; ++i) r = r * b % kQ;
  return static_cast<int32_t>(r);
}

// Reverses the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr int bitrev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// Centred representative of a * R mod q.
constexpr int16_t to_mont_const(int32_t a) {
  int32_t r = mod_q(int64_t(a) * kMontR);
  // Centring keeps constants within 1664 in magnitude, which keeps products inside the range of
  // montgomery_reduce. For a = 1 the result is 2285 - 3329 = -1044.
  return static_cast<int16_t>(r > kQ / 2 ? r - kQ : r);
}

// zeta^BitRev7(i) in Montgomery form (i = 1..127 used by the NTT).
constexpr std::array<int16_t, 128> make_zetas() {
  // 17 is the primitive 256th root of unity that FIPS 203 uses. Entry 1 is 17^64 = 1729, stored as
  // -758.
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = to_mont_const(pow_mod(17, bitrev7(i)));
  return z;
}
// zeta^(2 BitRev7(i) + 1) in Montgomery form, the moduli of the 128 degree-two factors.
constexpr std::array<int16_t, 128> make_gammas() {
  std::array<int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = to_mont_const(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}
constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();

// a * R^-1 mod q, result in (-q, q), for |a| < q * 2^15.
inline int16_t montgomery_reduce(int32_t a) {
  // t is a * q^-1 mod 2^16, so t * q agrees with a in its low 16 bits and the shift below is
  // exact. For a = 2285, t is -19, and (2285 + 19 * 3329) >> 16 = 65536 >> 16 = 1.
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - int32_t(t) * kQ) >> 16);
}

// With one factor in Montgomery form the result is the plain product; with two plain factors it
// carries an extra R^-1, which the caller has to cancel.
inline int16_t fqmul(int16_t a, int16_t b) { return montgomery_reduce(int32_t(a) * b); }

// Centred representative of a mod q.
inline int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  // t is a / q rounded to the nearest integer: a = 3000 gives t = 1 and the result -329.
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * kQ);
}

// Maps (-q, q) to [0, q) without branching.
inline int16_t to_positive(int16_t a) { return static_cast<int16_t>(a + ((a >> 15) & kQ)); }

// --- polynomials ----------------------------------------------------------------------------

void ntt(Poly& p) {
  int16_t* f = p.c;
  int k = 1;
  // Seven layers, ending at pairs of coefficients because q has no 512th root of unity. The blocks
  // number 1 + 2 + ... + 64 = 127, so k runs through 1..127 exactly once.
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        // No layer reduces its sums. Each adds less than q in magnitude, so inputs below q stay
        // under 8q = 26,632 and fit int16. f[j + len] must be written before f[j], whose old value
        // it needs.
        const int16_t t = fqmul(zeta, f[j + len]);
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
  for (auto& x : p.c) x = barrett_reduce(x);
}

// Inverse NTT, including the factor 128^-1 and one factor R that cancels the R^-1 left by
// the Montgomery products before it.
void inv_ntt(Poly& p) {
  int16_t* f = p.c;
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        // Reducing the sum in every layer keeps both halves within (-q, q), so the next sums and
        // differences cannot overflow int16.
        f[j] = barrett_reduce(static_cast<int16_t>(t + f[j + len]));
        // The difference is right minus left because zetas read backwards are negated inverses: a
        // block that used 17^32 going forward meets 17^96 here, and 17^96 = -17^-32 since 17^128 =
        // -1.
        f[j + len] = fqmul(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  // 3303 is 128^-1 mod q, as 128 * 3303 = 127 * 3329 + 1. fqmul takes one R off this constant,
  // leaving a factor of R / 128 and results in (-q, q).
  constexpr int16_t kScale = to_mont_const(mod_q(int64_t(kMontR) * 3303));  // R^2 / 128
  for (auto& x : p.c) x = fqmul(x, kScale);
}

// r = sum over i of a[i] * b[i] in the NTT domain, times R^-1, centred.
void multiply_accumulate(Poly& r, const PolyVec& a, const PolyVec& b) {
  // Each pair of coefficients is a polynomial of degree one, multiplied modulo X^2 - gamma: c0 =
  // a0 b0 + a1 b1 gamma and c1 = a0 b1 + a1 b0.
  for (int i = 0; i < kN / 2; ++i) {
    int32_t c0 = 0, c1 = 0;
    for (int v = 0; v < kK; ++v) {
      const int16_t a0 = a[v].c[2 * i], a1 = a[v].c[2 * i + 1];
      const int16_t b0 = b[v].c[2 * i], b1 = b[v].c[2 * i + 1];
      // The inner product already carries R^-1, and multiplying by a gamma in Montgomery form adds
      // no further one, so both summands have the same factor. Six terms below q in magnitude stay
      // under 19,974, so the casts to int16 lose nothing.
      c0 += fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0);
      c1 += fqmul(a0, b1) + fqmul(a1, b0);
    }
    r.c[2 * i] = barrett_reduce(static_cast<int16_t>(c0));
    r.c[2 * i + 1] = barrett_reduce(static_cast<int16_t>(c1));
  }
}

// Adds without reducing, so the caller must keep the sum within int16 and call reduce before
// encoding or compressing.
void add_to(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void reduce(Poly& r) {
  for (auto& x : r.c) x = barrett_reduce(x);
}

// --- sampling ------------------------------------------------------------------------------

// Rejection sampling of Algorithm 7 over a stretch of XOF output: fills r[n..256) as far as
// the bytes go and returns the new count. The data is public (it derives from rho).
int reject_sample(int16_t* r, int n, const uint8_t* buf, size_t len) {
  size_t pos = 0;
  // Branch-free while two more values always fit.
  while (n <= kN - 2 && pos + 3 <= len) {
    // Three bytes hold two 12-bit candidates, low bits first: 0x34 0x12 0x56 gives d1 = 0x234 and
    // d2 = 0x561.
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    // The candidate is stored in any case, but n moves on only if it is below q, so a rejected
    // value is overwritten by the next one. The loop bound n <= 254 keeps both writes inside the
    // array.
    r[n] = static_cast<int16_t>(d1);
    n += d1 < kQ;
    r[n] = static_cast<int16_t>(d2);
    n += d2 < kQ;
  }
  // Handles the last free slot, where d1 may fill the polynomial and d2 must then be dropped.
  while (n < kN && pos + 3 <= len) {
    const uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) r[n++] = static_cast<int16_t>(d1);
    if (d2 < kQ && n < kN) r[n++] = static_cast<int16_t>(d2);
  }
  return n;
}

constexpr size_t kXofBlock = 168;
// Three SHAKE128 blocks give 336 candidates, enough for 256 coefficients nearly always; more
// blocks are drawn when not. 504 is a multiple of 3, so no candidate straddles a refill.
constexpr size_t kFirstBlocks = 3;

// Algorithm 7 for one polynomial: SampleNTT(rho || j || i).
void sample_ntt(Poly& p, std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  uint8_t seed[34];
  std::memcpy(seed, rho.data(), 32);
  seed[32] = j;
  seed[33] = i;
  keccak::Sponge xof = keccak::shake128();
  xof.absorb(seed);
  uint8_t buf[kXofBlock * kFirstBlocks];
  xof.squeeze_blocks(buf);
  int n = reject_sample(p.c, 0, buf, sizeof buf);
  // A refill of 168 bytes is again 56 whole triples, so nothing has to be carried over between
  // calls.
  while (n < kN) {
    xof.squeeze_blocks(std::span(buf, kXofBlock));
    n = reject_sample(p.c, n, buf, kXofBlock);
  }
}

// Algorithm 7 for four polynomials at once; seeds[k] = (j, i).
void sample_ntt_x4(const std::array<Poly*, 4>& p, std::span<const uint8_t, 32> rho,
                   const std::array<std::array<uint8_t, 2>, 4>& idx) {
  uint8_t seeds[4][34];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(seeds[k], rho.data(), 32);
    seeds[k][32] = idx[k][0];
    seeds[k][33] = idx[k][1];
  }
  // Rate 168 with suffix 0x1f is SHAKE128, so each state yields the same stream as sample_ntt does
  // for that seed. The 34-byte seeds fit the single block that absorb_final allows.
  keccak::SpongeX4 xof(kXofBlock, 0x1f);
  xof.absorb_final({std::span<const uint8_t>(seeds[0]), seeds[1], seeds[2], seeds[3]});
  uint8_t buf[4][kXofBlock * kFirstBlocks];
  xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, kFirstBlocks);
  int n[4];
  bool more = false;
  for (int k = 0; k < 4; ++k) {
    n[k] = reject_sample(p[k]->c, 0, buf[k], sizeof buf[k]);
    more |= n[k] < kN;
  }
  // All four streams advance while any polynomial is short. For a finished one n[k] is already kN,
  // so reject_sample returns at once and leaves it unchanged.
  while (more) {
    xof.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);
    more = false;
    for (int k = 0; k < 4; ++k) {
      n[k] = reject_sample(p[k]->c, n[k], buf[k], kXofBlock);
      more |= n[k] < kN;
    }
  }
}

// Entry (i, j) of the result is A[i][j] = SampleNTT(rho || j || i), or A[j][i] when transposed.
void expand_matrix(Matrix& a, std::span<const uint8_t, 32> rho, bool transposed) {
  // Gives the two seed bytes for entry e counted row by row: e = 5 is row 1, column 2, so the
  // bytes are (2, 1), or (1, 2) when transposed.
  auto index = [&](int e) -> std::array<uint8_t, 2> {
    const int i = e / kK, j = e % kK;
    return transposed ? std::array<uint8_t, 2>{uint8_t(i), uint8_t(j)} : std::array<uint8_t, 2>{uint8_t(j), uint8_t(i)};
  };
  auto entry = [&](int e) { return &a[e / kK][e % kK]; };
  // Nine entries make two batches of four and a single one; the literal indices assume kK = 3.
  sample_ntt_x4({entry(0), entry(1), entry(2), entry(3)}, rho, {index(0), index(1), index(2), index(3)});
  sample_ntt_x4({entry(4), entry(5), entry(6), entry(7)}, rho, {index(4), index(5), index(6), index(7)});
  const auto last = index(8);
  sample_ntt(*entry(8), rho, last[0], last[1]);
}

// Algorithm 8 (eta = 2) on 128 bytes of PRF output.
void cbd2(Poly& p, const uint8_t* buf) {
  for (int w = 0; w < kN / 8; ++w) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * w, 4);
    // Adds neighbouring bits in parallel, so that each 2-bit field of d counts the ones among two
    // bits, from 0 to 2.
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      // Each coefficient takes four bits and is the difference of two counts, so it lies in -2..2.
      // The bits 0111 give x = 2 and y = 1, hence 1.
      const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * w + j] = static_cast<int16_t>(x - y);
    }
  }
}

// CBD of PRF(sigma, first + k) = SHAKE256(sigma || first + k, 128 bytes) into out[k], four
// at a time; null entries are computed and dropped.
void sample_cbd_x4(const std::array<Poly*, 4>& out, std::span<const uint8_t, 32> sigma, uint8_t first) {
  uint8_t in[4][33];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], sigma.data(), 32);
    in[k][32] = static_cast<uint8_t>(first + k);
  }
  // Rate 136 with suffix 0x1f is SHAKE256. The inputs contain sigma and the output determines
  // secret polynomials, so both buffers are wiped at the end.
  keccak::SpongeX4 prf(136, 0x1f);
  prf.absorb_final({std::span<const uint8_t>(in[0]), in[1], in[2], in[3]});
  uint8_t buf[4][136];
  prf.squeeze_blocks({buf[0], buf[1], buf[2], buf[3]}, 1);  // 64 * eta = 128 bytes fit one block
  for (int k = 0; k < 4; ++k)
    if (out[k]) cbd2(*out[k], buf[k]);
  secure_wipe(buf, sizeof buf);
  secure_wipe(in, sizeof in);
}

// --- encodings -----------------------------------------------------------------------------

// ByteEncode_12 of coefficients in [0, q).
void encode12(uint8_t* out, const Poly& p) {
  // Packs two coefficients into three bytes, low bits first: 0x234 and 0x561 become 0x34 0x12
  // 0x56. A negative coefficient would spill into its neighbour, so callers apply to_positive
  // first.
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a0 = static_cast<uint16_t>(p.c[2 * i]), a1 = static_cast<uint16_t>(p.c[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(a0);
    out[3 * i + 1] = static_cast<uint8_t>((a0 >> 8) | (a1 << 4));
    out[3 * i + 2] = static_cast<uint8_t>(a1 >> 4);
  }
}

// ByteDecode_12; returns a non-zero mask when some coefficient is q or more.
uint16_t decode12(Poly& p, const uint8_t* in) {
  // Failures are gathered without leaving early. The polynomial is filled even with values of q or
  // more, so the caller has to check the mask before using it.
  uint16_t over = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a0 = static_cast<uint16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    const uint16_t a1 = static_cast<uint16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    // (q - 1 - a) is negative exactly when a >= q.
    over |= static_cast<uint16_t>(((kQ - 1 - int32_t(a0)) | (kQ - 1 - int32_t(a1))) >> 16);
    p.c[2 * i] = static_cast<int16_t>(a0);
    p.c[2 * i + 1] = static_cast<int16_t>(a1);
  }
  return over;
}

}  // namespace

// round(2^d x / q) mod 2^d for x in [0, q), by multiplication only.
uint16_t compress(uint16_t x, int d) {
  // floor((x * 2^(d+1) + q) / (2q)) = round(x * 2^d / q); 2^36 / (2q) rounded up is exact here.
  constexpr uint64_t kMul = ((uint64_t(1) << 36) + 2 * kQ - 1) / (2 * kQ);
  // For d = 1, x = 832 gives 6657 / 6658 and so 0, while 833 gives 6661 / 6658 and so 1. The final
  // mask wraps the top of the range: for d = 4, x = 3328 rounds to 16, which becomes 0.
  const uint64_t num = (uint64_t(x) << (d + 1)) + uint64_t(kQ);
  return static_cast<uint16_t>(((num * kMul) >> 36) & ((1u << d) - 1));
}

// round(q y / 2^d).
uint16_t decompress(uint16_t y, int d) {
  // Adding half of 2^d before the shift rounds to nearest: y = 1 with d = 1 gives (3329 + 1) >> 1
  // = 1665.
  return static_cast<uint16_t>((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

namespace {

void compress_poly_du(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    uint16_t t[4];
    // Coefficients may come in as (-q, q), but compress needs [0, q), hence to_positive. Four
    // 10-bit values then fill five bytes, low bits first.
    for (int j = 0; j < 4; ++j) t[j] = compress(static_cast<uint16_t>(to_positive(p.c[4 * i + j])), kDu);
    out[5 * i] = static_cast<uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

void decompress_poly_du(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    // Undoes the packing of compress_poly_du; the mask removes the bits that belong to the next
    // value.
    const uint16_t t[4] = {
        static_cast<uint16_t>((b[0] | (b[1] << 8)) & 0x3ff),
        static_cast<uint16_t>(((b[1] >> 2) | (b[2] << 6)) & 0x3ff),
        static_cast<uint16_t>(((b[2] >> 4) | (b[3] << 4)) & 0x3ff),
        static_cast<uint16_t>(((b[3] >> 6) | (b[4] << 2)) & 0x3ff),
    };
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = static_cast<int16_t>(decompress(t[j], kDu));
  }
}

void compress_poly_dv(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint16_t a = compress(static_cast<uint16_t>(to_positive(p.c[2 * i])), kDv);
    const uint16_t b = compress(static_cast<uint16_t>(to_positive(p.c[2 * i + 1])), kDv);
    // The even coefficient goes into the low half of the byte, as decompress_poly_dv expects.
    out[i] = static_cast<uint8_t>(a | (b << 4));
  }
}

void decompress_poly_dv(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<int16_t>(decompress(in[i] & 0x0f, kDv));
    p.c[2 * i + 1] = static_cast<int16_t>(decompress(in[i] >> 4, kDv));
  }
}

// Decompress_1(ByteDecode_1(m)): each bit becomes 0 or round(q/2) = 1665, without branching.
void message_to_poly(Poly& p, std::span<const uint8_t, 32> m) {
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) {
      // Negating the bit gives 0 or -1, a mask of all zeros or all ones, so a secret message bit
      // never steers a branch.
      const int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
}

// ByteEncode_1(Compress_1(p)) for coefficients in (-q, q).
void poly_to_message(std::span<uint8_t, 32> m, const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    // Compressing to one bit yields 1 for values from 833 to 2496 and 0 otherwise. Decryption
    // relies on this: noise around 0 or 1665 is rounded away as long as it stays small.
    for (int j = 0; j < 8; ++j)
      byte = static_cast<uint8_t>(byte | (compress(static_cast<uint16_t>(to_positive(p.c[8 * i + j])), 1) << j));
    m[i] = byte;
  }
}

}  // namespace

// Holds the algorithms themselves and works directly on the members of the key classes. The
// functions after it only forward to it, adding fresh randomness where needed.
struct Internal {
  // K-PKE.KeyGen and ML-KEM.KeyGen_internal.
  static KeyPair keygen(std::span<const uint8_t, kSeedSize> d_z) {
    KeyPair kp;
    DecapsulationKey& dk = kp.dk;
    EncapsulationKey& ek = dk.ek_;

    uint8_t g_in[33];
    std::memcpy(g_in, d_z.data(), 32);
    // The parameter k is hashed along with d, as FIPS 203 prescribes, so the same seed gives
    // unrelated keys for other parameter sets.
    g_in[32] = kK;
    auto rho_sigma = keccak::sha3_512(std::span<const uint8_t>(g_in, 33));
    secure_wipe(g_in, sizeof g_in);
    // rho and sigma are views into rho_sigma, so its secret half can be wiped only after the last
    // sampling.
    const std::span<const uint8_t, 32> rho(rho_sigma.data(), 32);
    const std::span<const uint8_t, 32> sigma(rho_sigma.data() + 32, 32);

    Matrix a;
    expand_matrix(a, rho, false);
    PolyVec e;
    // s uses PRF nonces 0..2, e 3..5.
    sample_cbd_x4({&dk.s_hat_[0], &dk.s_hat_[1], &dk.s_hat_[2], &e[0]}, sigma, 0);
    // Nonces 4 and 5 go to e[1] and e[2]; 6 and 7 are computed and dropped.
    sample_cbd_x4({&e[1], &e[2], nullptr, nullptr}, sigma, 4);
    for (auto& s : dk.s_hat_) ntt(s);
    for (auto& x : e) ntt(x);

    for (int i = 0; i < kK; ++i) {
      Poly& t = ek.t_hat_[i];
      multiply_accumulate(t, a[i], dk.s_hat_);
      // Undo the R^-1 of the products: multiply by R^2 in Montgomery form.
      constexpr int16_t kR2 = to_mont_const(kMontR);
      // The product carries R^-1, and fqmul with R^2 contributes R, so the factors cancel and
      // e[i], which has none, can be added.
      for (auto& x : t.c) x = fqmul(x, kR2);
      add_to(t, e[i]);
      reduce(t);
      for (auto& x : t.c) x = to_positive(x);
      encode12(ek.bytes_.data() + i * kPolyBytes, t);
    }
    // encode_dk packs s_hat_ as it stands, so the coefficients are brought into [0, q) here, the
    // same range that parse_dk accepts.
    for (auto& s : dk.s_hat_)
      for (auto& x : s.c) x = to_positive(x);
    std::memcpy(ek.bytes_.data() + kVecBytes, rho.data(), 32);
    // The hash covers t_hat and rho, so both must be in bytes_ by now. It is stored for encaps and
    // decaps, which feed it into every derivation.
    ek.hash_ = keccak::sha3_256(ek.bytes_);
    // The engine side and decapsulation's re-encryption use A transposed.
    for (int i = 0; i < kK; ++i)
      for (int j = 0; j < kK; ++j) ek.a_transposed_[i][j] = a[j][i];
    std::memcpy(dk.z_.data(), d_z.data() + 32, 32);

    secure_wipe(rho_sigma.data() + 32, 32);
    secure_wipe(e.data(), sizeof e);
    return kp;
  }

  static std::expected<EncapsulationKey, InvalidKey> parse(std::span<const uint8_t> bytes) {
    if (bytes.size() != kEncapsulationKeySize) return std::unexpected(InvalidKey{});
    EncapsulationKey ek;
    uint16_t over = 0;
    for (int i = 0; i < kK; ++i) over |= decode12(ek.t_hat_[i], bytes.data() + i * kPolyBytes);
    // Coefficients of q or more are refused, not reduced, so each accepted key has exactly one
    // encoding.
    if (over != 0) return std::unexpected(InvalidKey{});
    std::memcpy(ek.bytes_.data(), bytes.data(), kEncapsulationKeySize);
    ek.hash_ = keccak::sha3_256(ek.bytes_);
    // rho is the last 32 bytes of the key. The matrix is sampled in transposed order directly,
    // matching what keygen stores.
    expand_matrix(ek.a_transposed_, std::span<const uint8_t, 32>(ek.bytes_.data() + kVecBytes, 32), true);
    return ek;
  }

  // K-PKE.Encrypt(ek, m, r).
  static void encrypt(std::span<uint8_t, kCiphertextSize> c, const EncapsulationKey& ek, std::span<const uint8_t, 32> m,
                      std::span<const uint8_t, 32> r) {
    // The result depends only on ek, m and r. decaps needs this, since it encrypts again and
    // compares the ciphertexts.
    PolyVec y, e1, u;
    Poly e2, mu, v;
    // y uses PRF nonces 0..2, e1 3..5, e2 6.
    sample_cbd_x4({&y[0], &y[1], &y[2], &e1[0]}, r, 0);
    sample_cbd_x4({&e1[1], &e1[2], &e2, nullptr}, r, 4);
    for (auto& x : y) ntt(x);

    for (int i = 0; i < kK; ++i) {
      // u = A^T y + e1. No separate factor of R is needed as in keygen, because inv_ntt cancels
      // the R^-1 of the product.
      multiply_accumulate(u[i], ek.a_transposed_[i], y);
      inv_ntt(u[i]);
      add_to(u[i], e1[i]);
      reduce(u[i]);
      compress_poly_du(c.data() + i * 320, u[i]);
    }
    multiply_accumulate(v, ek.t_hat_, y);
    inv_ntt(v);
    message_to_poly(mu, m);
    // v = t y + e2 + mu. The sum stays below q + 2 + 1665 in magnitude, so a single reduction
    // after both additions is enough.
    add_to(v, e2);
    add_to(v, mu);
    reduce(v);
    compress_poly_dv(c.data() + kC1Bytes, v);

    secure_wipe(y.data(), sizeof y);
    secure_wipe(e1.data(), sizeof e1);
    secure_wipe(&e2, sizeof e2);
    secure_wipe(&mu, sizeof mu);
    secure_wipe(&v, sizeof v);
    secure_wipe(u.data(), sizeof u);
  }

  // K-PKE.Decrypt(dk_pke, c).
  static void decrypt(std::span<uint8_t, 32> m, const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> c) {
    PolyVec u;
    Poly v, w;
    for (int i = 0; i < kK; ++i) {
      decompress_poly_du(u[i], c.data() + i * 320);
      // u travels in the ordinary domain, while s_hat_ is kept transformed, so u must be
      // transformed before the product.
      ntt(u[i]);
    }
    decompress_poly_dv(v, c.data() + kC1Bytes);
    multiply_accumulate(w, dk.s_hat_, u);
    inv_ntt(w);
    // v - s u leaves the encoded message plus small noise, which poly_to_message rounds away. The
    // difference is below 2q in magnitude and fits int16.
    for (int i = 0; i < kN; ++i) w.c[i] = barrett_reduce(static_cast<int16_t>(v.c[i] - w.c[i]));
    poly_to_message(m, w);
    secure_wipe(&w, sizeof w);
  }

  static Encapsulation encaps(const EncapsulationKey& ek, std::span<const uint8_t, 32> m) {
    uint8_t g_in[64];
    std::memcpy(g_in, m.data(), 32);
    std::memcpy(g_in + 32, ek.hash_.data(), 32);
    // The first half of the hash is the shared secret and the second half the randomness for
    // encrypt. decaps has to split it in the same way.
    auto k_r = keccak::sha3_512(g_in);
    Encapsulation out;
    encrypt(out.ciphertext, ek, m, std::span<const uint8_t, 32>(k_r.data() + 32, 32));
    std::memcpy(out.shared_secret.data(), k_r.data(), 32);
    secure_wipe(k_r);
    secure_wipe(g_in, sizeof g_in);
    return out;
  }

  // Has no failure result: a ciphertext that does not match its re-encryption yields a secret
  // derived from z and c, so the two sides simply end up with different secrets.
  static SharedSecret decaps(const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> c) {
    std::array<uint8_t, 32> m;
    decrypt(m, dk, c);
    uint8_t g_in[64];
    std::memcpy(g_in, m.data(), 32);
    std::memcpy(g_in + 32, dk.ek_.hash_.data(), 32);
    auto k_r = keccak::sha3_512(g_in);

    // Implicit rejection secret J(z || c).
    SharedSecret rejected;
    // Computed for every ciphertext, before the comparison, so that the amount of work does not
    // show whether it was accepted.
    keccak::Sponge j = keccak::shake256();
    j.absorb(dk.z_);
    j.absorb(c);
    j.squeeze(rejected);

    Ciphertext again;
    encrypt(again, dk.ek_, m, std::span<const uint8_t, 32>(k_r.data() + 32, 32));
    const uint8_t same = ct_equal(again, c);
    SharedSecret out;
    // The comparison result goes into ct_select and is not tested by a branch here.
    ct_select(out, std::span<const uint8_t>(k_r.data(), 32), rejected, same);

    secure_wipe(m);
    secure_wipe(k_r);
    secure_wipe(g_in, sizeof g_in);
    secure_wipe(rejected);
    secure_wipe(again);  // the re-encryption of the decrypted message
    return out;
  }

  // The layout is s_hat (1,152 bytes), the encapsulation key (1,184), its hash (32) and z (32),
  // 2,400 bytes in all. The array holds secrets, and wiping it is up to the caller.
  static std::array<uint8_t, kDecapsulationKeySize> encode_dk(const DecapsulationKey& dk) {
    std::array<uint8_t, kDecapsulationKeySize> out;
    for (int i = 0; i < kK; ++i) encode12(out.data() + i * kPolyBytes, dk.s_hat_[i]);
    std::memcpy(out.data() + kVecBytes, dk.ek_.bytes_.data(), kEncapsulationKeySize);
    std::memcpy(out.data() + kVecBytes + kEncapsulationKeySize, dk.ek_.hash_.data(), 32);
    std::memcpy(out.data() + kVecBytes + kEncapsulationKeySize + 32, dk.z_.data(), 32);
    return out;
  }

  // The inverse of encode_dk, with the checks FIPS 203 asks of a decapsulation key input.
  static std::expected<DecapsulationKey, InvalidKey> parse_dk(std::span<const uint8_t> bytes) {
    if (bytes.size() != kDecapsulationKeySize) return std::unexpected(InvalidKey{});
    auto ek = parse(bytes.subspan(kVecBytes, kEncapsulationKeySize));
    if (!ek) return std::unexpected(InvalidKey{});
    const uint8_t* stored_hash = bytes.data() + kVecBytes + kEncapsulationKeySize;
    // The hash is recomputed from the embedded key by parse, so a damaged key or stored hash is
    // caught here.
    if (!std::equal(ek->hash_.begin(), ek->hash_.end(), stored_hash)) return std::unexpected(InvalidKey{});
    DecapsulationKey dk;
    uint16_t over = 0;
    for (int i = 0; i < kK; ++i) over |= decode12(dk.s_hat_[i], bytes.data() + i * kPolyBytes);
    if (over != 0) return std::unexpected(InvalidKey{});
    // The parts are taken over only after both keys have passed their range checks; on the early
    // returns the destructor of dk wipes what was decoded.
    dk.ek_ = std::move(*ek);
    std::memcpy(dk.z_.data(), stored_hash + 32, 32);
    return dk;
  }

  // Clears s_hat_ and z_, the secret parts; ek_ is public and is left alone.
  static void wipe(DecapsulationKey& dk) {
    secure_wipe(dk.s_hat_.data(), sizeof dk.s_hat_);
    secure_wipe(dk.z_);
  }
};

DecapsulationKey::~DecapsulationKey() { Internal::wipe(*this); }

std::array<uint8_t, kDecapsulationKeySize> DecapsulationKey::bytes() const { return Internal::encode_dk(*this); }

std::expected<EncapsulationKey, InvalidKey> parse_encapsulation_key(std::span<const uint8_t> bytes) {
  return Internal::parse(bytes);
}

std::expected<DecapsulationKey, InvalidKey> parse_decapsulation_key(std::span<const uint8_t> bytes) {
  return Internal::parse_dk(bytes);
}

// The seed is d followed by z and determines the whole key pair, so it is wiped as soon as keygen
// has used it.
KeyPair generate() {
  auto seed = os_random<kSeedSize>();
  KeyPair kp = Internal::keygen(seed);
  secure_wipe(seed);
  return kp;
}

// Deterministic: the same 64 bytes give the same key pair, so the seed must be kept as secret as
// the key.
KeyPair generate_from_seed(std::span<const uint8_t, kSeedSize> d_z) { return Internal::keygen(d_z); }

Encapsulation encapsulate(const EncapsulationKey& ek) {
  auto m = os_random<kMessageSize>();
  Encapsulation e = Internal::encaps(ek, m);
  secure_wipe(m);
  return e;
}

// The caller supplies m, and the result is fixed by ek and m. Anyone who knows m can compute the
// shared secret, so outside of test vectors it must be random, secret and used once.
Encapsulation encapsulate_with(const EncapsulationKey& ek, std::span<const uint8_t, kMessageSize> m) {
  return Internal::encaps(ek, m);
}

SharedSecret decapsulate(const DecapsulationKey& dk, std::span<const uint8_t, kCiphertextSize> c) {
  return Internal::decaps(dk, c);
}

}  // namespace velmora::vrim_crypto::mlkem768
