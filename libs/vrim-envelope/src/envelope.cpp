#include "velmora/vrim_envelope/envelope.hpp"

#include "velmora/core/record_reader.hpp"

namespace velmora::vrim_envelope {

#define VRIM_READ(target, expr)                        \
  do {                                                  \
    auto r_ = (expr);                                   \
    if (!r_) return std::unexpected(std::move(r_).error()); \
    target = std::move(*r_);                            \
  } while (0)

std::expected<Envelope, std::string> Envelope::from_json(const Value& v) {
  auto opened = core::RecordReader<Value>::open(
      v, "Envelope",
      {"vrim_version", "alg", "enc", "kid", "recipient", "engine_id", "ts", "nonce", "payload_hash", "payload",
       "ciphertext", "iv", "aad", "meta", "e2e", "sig"});
  if (!opened) return std::unexpected(opened.error());
  const auto& r = *opened;
  Envelope e;
  // Fields are read in declaration order, so the first failing one is reported.
  VRIM_READ(e.vrim_version, r.string("vrim_version"));
  VRIM_READ(e.alg, r.string("alg"));
  VRIM_READ(e.enc, r.string("enc"));
  VRIM_READ(e.kid, r.string("kid"));
  VRIM_READ(e.recipient, r.string("recipient"));
  VRIM_READ(e.engine_id, r.optional_string("engine_id"));
  VRIM_READ(e.ts, r.string("ts"));
  VRIM_READ(e.nonce, r.string("nonce"));
  VRIM_READ(e.payload_hash, r.string("payload_hash"));
  e.payload = r.optional_value("payload");
  VRIM_READ(e.ciphertext, r.optional_string("ciphertext"));
  VRIM_READ(e.iv, r.optional_string("iv"));
  e.aad = r.optional_value("aad");
  e.meta = r.optional_value("meta");
  e.e2e = r.optional_value("e2e");
  VRIM_READ(e.sig, r.optional_string("sig"));
  return e;
}

#undef VRIM_READ

Value Envelope::to_json() const {
  Value o = Value::object();
  o["vrim_version"] = vrim_version;
  o["alg"] = alg;
  o["enc"] = enc;
  o["kid"] = kid;
  o["recipient"] = recipient;
  if (engine_id) o["engine_id"] = *engine_id;
  o["ts"] = ts;
  o["nonce"] = nonce;
  o["payload_hash"] = payload_hash;
  if (payload) o["payload"] = *payload;
  if (ciphertext) o["ciphertext"] = *ciphertext;
  if (iv) o["iv"] = *iv;
  if (aad) o["aad"] = *aad;
  if (meta) o["meta"] = *meta;
  if (e2e) o["e2e"] = *e2e;
  if (sig) o["sig"] = *sig;
  return o;
}

}  // namespace velmora::vrim_envelope
