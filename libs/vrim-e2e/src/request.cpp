/*
 * Turns a plaintext envelope into one that the named engine can open. encrypt_request draws the
 * random inputs and passes them to encrypt_request_with, which hashes the payload, writes it as
 * compact JSON, agrees a secret, derives the content key, seals the text and fills in the
 * envelope. The envelope's kid and nonce go into the key, so they must be set before the call and
 * stay unchanged after it.
 */
#include "velmora/vrim_e2e/request.hpp"

#include <cmath>

#include "velmora/core/json_dump.hpp"
#include "velmora/vrim_crypto/aead.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/random.hpp"
#include "velmora/vrim_crypto/secure.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "velmora/vrim_e2e/kex.hpp"
#include "velmora/vrim_envelope/canonical.hpp"

namespace velmora::vrim_e2e {

Value E2eFields::to_json() const {
  Value o = Value::object();
  o["kex"] = kex;
  // An absent optional member is left out altogether, not written as null.
  if (client_share) o["client_share"] = *client_share;
  if (mlkem_ciphertext) o["mlkem_ciphertext"] = *mlkem_ciphertext;
  o["client_x25519"] = client_x25519;
  o["content_alg"] = content_alg;
  o["engine_mlkem_encap"] = engine_mlkem_encap;
  o["engine_x25519"] = engine_x25519;
  if (server_share) o["server_share"] = *server_share;
  return o;
}

namespace {

// The plaintext of a request: grown with reserve_wiping, so no reallocation leaves a copy.
bool write_compact(const Value& v, std::string& out) {
  // Room is made before anything is appended. The longest integer, -9223372036854775808, takes 20
  // characters and so fits in the 32.
  vrim_crypto::reserve_wiping(out, out.size() + 32);  // any literal, number or punctuation
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return true;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      // JSON has no text for NaN or infinity. The false passes up through every level of the
      // recursion, and compact_json drops the partial text.
      if (!std::isfinite(d)) return false;
      // d == 0 holds for both zeros, so the sign bit is needed to pick out the negative one.
      if (d == 0 && std::signbit(d)) {
        out += "-0.0";
      } else {
        vrim_envelope::canonical::write_double(d, out);
      }
      return true;
    }
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      vrim_crypto::reserve_wiping(out, out.size() + 6 * s.size() + 32);  // the string writer's own bound
      core::append_json_string(out, s);
      return true;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_compact(item, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        // The same bound as for a string value, plus one byte for the colon: a two-byte key
        // reserves 12 + 33 = 45 more bytes.
        vrim_crypto::reserve_wiping(out, out.size() + 6 * it.key().size() + 33);
        core::append_json_string(out, it.key());
        out.push_back(':');
        if (!write_compact(it.value(), out)) return false;
      }
      out.push_back('}');
      return true;
    }
    // These types have no JSON text; they leave the switch and fail with the same error as a
    // non-finite number.
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> compact_json(const Value& v) {
  std::string out;
  if (!write_compact(v, out)) return std::unexpected(std::string("non-finite number"));
  return out;
}

namespace request {

std::expected<void, error::Error> encrypt_request_with(vrim_envelope::Envelope& env, const EngineIdentity& identity,
                                                       const Value& payload,
                                                       std::optional<std::span<const uint8_t>> client_share,
                                                       const Randomness& rnd) {
  env.enc = "e2e-hybrid-pq";
  env.engine_id = identity.engine_id;
  env.payload = payload;

  // The hash is taken over the plaintext payload, so two encryptions of the same payload carry the
  // same payload_hash although their ciphertexts differ.
  auto hash = vrim_envelope::canonical::payload_hash(payload);
  if (!hash) return std::unexpected(error::Error::envelope(hash.error()));
  env.payload_hash = std::move(*hash);

  auto plaintext = compact_json(payload);
  if (!plaintext) return std::unexpected(error::Error::e2e(plaintext.error()));

  // This one key both takes part in the agreement and supplies the public half sent as
  // client_x25519; the engine reaches the same secret only if the two belong together.
  const auto x25519_key = vrim_crypto::x25519::SecretKey::from_bytes(rnd.x25519_secret);
  const auto& client_x25519 = x25519_key.public_key();
  auto secret = kex::client_request_shared_secret(identity, x25519_key, rnd.mlkem_m);
  if (!secret) return std::unexpected(secret.error());
  // Uses the engine id from the identity, which was also written to env above, so the engine can
  // rebuild the key from the envelope it receives.
  auto key = kex::derive_content_key(secret->secret.bytes, "request", identity.engine_id, env.kid, env.nonce);
  if (!key) return std::unexpected(key.error());

  // The additional data is empty, and the opening side must pass it empty too. Engine id, kid and
  // nonce take effect through the key instead.
  auto sealed = vrim_crypto::aead::seal(*key, rnd.iv, {},
                                        std::span(reinterpret_cast<const uint8_t*>(plaintext->data()), plaintext->size()));
  // Key and plaintext are wiped before the result is looked at, so this happens on failure as
  // well.
  vrim_crypto::secure_wipe(*key);
  vrim_crypto::secure_wipe(plaintext->data(), plaintext->size());
  if (!sealed) return std::unexpected(error::Error::aead());

  // Up to here env still holds the plaintext payload. A caller must therefore not send an envelope
  // for which this function returned an error.
  env.payload.reset();
  // The 12 bytes become 16 characters of base64url.
  env.iv = vrim_crypto::base64url::encode(rnd.iv);
  env.ciphertext = vrim_crypto::base64url::encode(*sealed);

  E2eFields fields;
  if (client_share) fields.client_share = vrim_crypto::base64url::encode(*client_share);
  fields.mlkem_ciphertext = vrim_crypto::base64url::encode(secret->mlkem_ciphertext);
  fields.client_x25519 = vrim_crypto::base64url::encode(client_x25519);
  // The engine's keys are copied as the identity's own text, not encoded again from the decoded
  // bytes.
  fields.engine_mlkem_encap = identity.mlkem_encapsulation_key;
  fields.engine_x25519 = identity.x25519_public;
  env.e2e = fields.to_json();
  return {};
}

std::expected<void, error::Error> encrypt_request(vrim_envelope::Envelope& env, const EngineIdentity& identity,
                                                  const Value& payload,
                                                  std::optional<std::span<const uint8_t>> client_share) {
  Randomness rnd;
  vrim_crypto::os_random(rnd.x25519_secret);
  vrim_crypto::os_random(rnd.mlkem_m);
  vrim_crypto::os_random(rnd.iv);
  auto r = encrypt_request_with(env, identity, payload, client_share, rnd);
  // The iv needs no wiping, since it is published in the envelope.
  vrim_crypto::secure_wipe(rnd.x25519_secret);
  vrim_crypto::secure_wipe(rnd.mlkem_m);
  return r;
}

}  // namespace request
}  // namespace velmora::vrim_e2e
