/*
 * Converts envelopes between their JSON form and the struct. Reading opens the value with the list
 * of field names, then pulls the fields out one by one; writing builds an object from the same
 * names. The values of version, algorithm and encryption are not compared with any supported set
 * here, nor are hash and signature checked. A new member has to be added to the struct, the name
 * list, the reader and the writer alike.
 */
#include "velmora/vrim_envelope/envelope.hpp"

#include "velmora/core/record_reader.hpp"
#include "velmora/core/try.hpp"

namespace velmora::vrim_envelope {

std::expected<Envelope, std::string> Envelope::from_json(const Value& v) {
  // The names follow the struct's declaration order, which is also the position of each value in
  // the array form.
  auto opened = core::RecordReader<Value>::open(
      v, "Envelope",
      {"vrim_version", "alg", "enc", "kid", "recipient", "engine_id", "ts", "nonce", "payload_hash", "payload",
       "ciphertext", "iv", "aad", "meta", "e2e", "sig"});
  if (!opened) return std::unexpected(opened.error());
  const auto& r = *opened;
  Envelope e;
  // Fields are read in declaration order, so the first failing one is reported.
  VELMORA_TRY_SET(e.vrim_version, r.string("vrim_version"));
  VELMORA_TRY_SET(e.alg, r.string("alg"));
  VELMORA_TRY_SET(e.enc, r.string("enc"));
  VELMORA_TRY_SET(e.kid, r.string("kid"));
  VELMORA_TRY_SET(e.recipient, r.string("recipient"));
  VELMORA_TRY_SET(e.engine_id, r.optional_string("engine_id"));
  VELMORA_TRY_SET(e.ts, r.string("ts"));
  VELMORA_TRY_SET(e.nonce, r.string("nonce"));
  VELMORA_TRY_SET(e.payload_hash, r.string("payload_hash"));
  // Free-form members are stored as whatever JSON they hold, so they have no failure path here,
  // unlike the string members.
  e.payload = r.optional_value("payload");
  VELMORA_TRY_SET(e.ciphertext, r.optional_string("ciphertext"));
  VELMORA_TRY_SET(e.iv, r.optional_string("iv"));
  e.aad = r.optional_value("aad");
  e.meta = r.optional_value("meta");
  e.e2e = r.optional_value("e2e");
  VELMORA_TRY_SET(e.sig, r.optional_string("sig"));
  return e;
}

// Value keeps insertion order, so the order of these assignments is the order of the output.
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
