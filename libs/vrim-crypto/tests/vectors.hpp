#pragma once
// Loading the Vrim known-answer vectors: the primitives' beside this file in data/, the whole
// requests and replies in libs/vrim-e2e/tests/data/ (all written by data/gen-vectors.mjs).
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/core/hex.hpp"

namespace velmora::test {

// The file `name` in libs/<lib>/tests/data.
inline nlohmann::ordered_json load_vrim_vectors(const std::string& lib, const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/libs/" + lib + "/tests/data/" + name);
  if (!in) throw std::runtime_error("missing vector file " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::ordered_json::parse(ss.str());
}

inline std::vector<uint8_t> unhex(const nlohmann::ordered_json& v) {
  auto r = core::hex_decode(v.get<std::string>());
  if (!r) throw std::runtime_error("bad hex in vectors");
  return *r;
}

template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
  if (v.size() != N) throw std::runtime_error("vector of unexpected length");
  return std::span<const uint8_t, N>(v.data(), N);
}

inline std::vector<uint8_t> to_vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace velmora::test
