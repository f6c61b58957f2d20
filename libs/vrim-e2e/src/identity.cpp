/*
 * Reads an engine's identity from JSON, writes it back, and decodes its two key-agreement keys on
 * demand. Reading keeps the keys as base64url text, so a malformed key passes from_json and is
 * reported only when the key agreement asks for its bytes.
 */
#include "velmora/vrim_e2e/identity.hpp"

#include <cstring>

#include "velmora/core/record_reader.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/mlkem768.hpp"

namespace velmora::vrim_e2e {

std::expected<EngineIdentity, std::string> EngineIdentity::from_json(const Value& v) {
  // An array is accepted as well as an object; its elements are matched to this name list by
  // position, so the order of the names is part of the format.
  auto r = core::RecordReader<Value>::open(
      v, "EngineIdentity", {"engine_id", "kex", "mlkem_encapsulation_key", "x25519_public", "ed25519_public"});
  if (!r) return std::unexpected(r.error());
  EngineIdentity id;
  // The first field that fails ends the loop, and its text is the one returned.
  for (auto [field, key] : {std::pair{&id.engine_id, "engine_id"}, {&id.kex, "kex"},
                            {&id.mlkem_encapsulation_key, "mlkem_encapsulation_key"},
                            {&id.x25519_public, "x25519_public"}, {&id.ed25519_public, "ed25519_public"}}) {
    auto s = r->string(key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  return id;
}

Value EngineIdentity::to_json() const {
  Value o = Value::object();
  o["engine_id"] = engine_id;
  o["kex"] = kex;
  o["mlkem_encapsulation_key"] = mlkem_encapsulation_key;
  o["x25519_public"] = x25519_public;
  o["ed25519_public"] = ed25519_public;
  return o;
}

std::expected<std::vector<uint8_t>, error::Error> EngineIdentity::mlkem_encap_bytes() const {
  auto bytes = vrim_crypto::base64url::decode(mlkem_encapsulation_key);
  if (!bytes) return std::unexpected(error::Error::e2e("invalid mlkem_encapsulation_key"));
  // Text can be valid base64url and still have the wrong size. Only the length is checked here;
  // the key's contents are examined later by parse_encapsulation_key.
  if (bytes->size() != vrim_crypto::mlkem768::kEncapsulationKeySize)
    return std::unexpected(error::Error::e2e("mlkem encap len " + std::to_string(bytes->size()) + " expected " +
                                             std::to_string(vrim_crypto::mlkem768::kEncapsulationKeySize)));
  return std::move(*bytes);
}

std::expected<std::array<uint8_t, 32>, error::Error> EngineIdentity::x25519_public_bytes() const {
  auto bytes = vrim_crypto::base64url::decode(x25519_public);
  if (!bytes) return std::unexpected(error::Error::e2e("invalid x25519_public"));
  // Must come before the copy below, which reads exactly 32 bytes whatever the decoded size.
  if (bytes->size() != 32) return std::unexpected(error::Error::e2e("x25519_public length"));
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

}  // namespace velmora::vrim_e2e
