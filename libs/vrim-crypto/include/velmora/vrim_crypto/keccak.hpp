#pragma once
// Keccak-f[1600] and the FIPS 202 functions built on it (SHA3-256, SHA3-512, SHAKE128, SHAKE256).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::vrim_crypto::keccak {

void permute(uint64_t state[25]);

// One sponge: absorb any number of times, then squeeze any number of times.
class Sponge {
 public:
  // rate in bytes; `suffix` the domain bits with the first padding bit (0x06 SHA3, 0x1f SHAKE).
  Sponge(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~Sponge();
  Sponge(const Sponge&) = default;
  Sponge& operator=(const Sponge&) = default;

  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);
  // Squeezes whole blocks of `rate` bytes straight out of the state (out.size() must be a multiple).
  void squeeze_blocks(std::span<uint8_t> out);
  size_t rate() const { return rate_; }

 private:
  void finish_absorb();

  uint64_t state_[25] = {};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t suffix_;
  bool squeezing_ = false;
};

// Four sponges of one kind run in step, on SIMD registers where the processor has them: for
// the many short, independent inputs of the lattice scheme.
class SpongeX4 {
 public:
  SpongeX4(size_t rate, uint8_t suffix) : rate_(rate), suffix_(suffix) {}
  ~SpongeX4();
  SpongeX4(const SpongeX4&) = delete;
  SpongeX4& operator=(const SpongeX4&) = delete;

  // Absorbs one input per instance (all of one length, shorter than the rate) and pads.
  void absorb_final(const std::array<std::span<const uint8_t>, 4>& inputs);
  // Squeezes `blocks` whole blocks into each of the four outputs.
  void squeeze_blocks(const std::array<uint8_t*, 4>& outputs, size_t blocks);

 private:
  alignas(32) uint64_t lanes_[25][4] = {};  // lane i of instance k is lanes_[i][k]
  size_t rate_;
  uint8_t suffix_;
};

// Four states at once; state[i][k] is lane i of instance k.
void permute4(uint64_t state[25][4]);

inline Sponge shake128() { return Sponge(168, 0x1f); }
inline Sponge shake256() { return Sponge(136, 0x1f); }

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake256(std::span<uint8_t> out, std::span<const uint8_t> data);

}  // namespace velmora::vrim_crypto::keccak
