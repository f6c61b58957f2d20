#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "velmora/vrim_e2e/error.hpp"
#include "velmora/vrim_envelope/envelope.hpp"

namespace velmora::vrim_e2e {

using vrim_envelope::Value;

// A hosted engine's public identity, as its verified trust bundle states it.
struct EngineIdentity {
  std::string engine_id;
  std::string kex;                      // read, not examined
  std::string mlkem_encapsulation_key;  // base64url, 1,184 bytes
  std::string x25519_public;            // base64url, 32 bytes
  std::string ed25519_public;           // carried for the interface, not decoded here

  static std::expected<EngineIdentity, std::string> from_json(const Value& v);
  static std::expected<EngineIdentity, std::string> from_json(const nlohmann::json& v) { return from_json(Value(v)); }
  Value to_json() const;

  // "invalid mlkem_encapsulation_key", "mlkem encap len <n> expected 1184".
  std::expected<std::vector<uint8_t>, error::Error> mlkem_encap_bytes() const;
  // "invalid x25519_public", "x25519_public length".
  std::expected<std::array<uint8_t, 32>, error::Error> x25519_public_bytes() const;
};

}  // namespace velmora::vrim_e2e
