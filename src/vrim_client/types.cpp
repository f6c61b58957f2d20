/*
 * Converts between the JSON of the crypto commands and their typed records. A parser opens a
 * reader on the object, takes the fields one after another and returns at the first error, so a
 * caller gets either a filled request or one message. Nested records are left to the parsers of
 * EngineIdentity and Envelope.
 */
#include "vrim_client/types.hpp"

#include <limits>

#include "velmora/core/record_reader.hpp"

namespace velmora::vrim_client {

using Reader = core::RecordReader<Value>;

std::expected<ClientEncryptRequest, std::string> ClientEncryptRequest::from_json(const Value& v) {
  // These names and the reads below belong together: a new field has to be added in both places.
  auto r = Reader::open(v, "ClientEncryptRequest",
                        {"engine", "payload", "base_envelope", "ephemeral_epoch", "want_response_session", "sign"});
  if (!r) return std::unexpected(r.error());
  ClientEncryptRequest req;

  const Value* engine = r->raw("engine");
  if (!engine) return std::unexpected(core::missing_field("engine"));
  auto id = vrim_e2e::EngineIdentity::from_json(*engine);
  if (!id) return std::unexpected(id.error());
  req.engine = std::move(*id);

  auto payload = r->value("payload");
  if (!payload) return std::unexpected(payload.error());
  req.payload = std::move(*payload);

  const Value* base = r->raw("base_envelope");
  if (!base) return std::unexpected(core::missing_field("base_envelope"));
  auto env = Envelope::from_json(*base);
  if (!env) return std::unexpected(env.error());
  req.base_envelope = std::move(*env);

  // Two layers: the outer result carries a read error, the inner optional tells whether the field
  // was there.
  auto epoch = r->optional_string("ephemeral_epoch");
  if (!epoch) return std::unexpected(epoch.error());
  req.ephemeral_epoch = std::move(*epoch);

  auto want = r->optional_bool("want_response_session");
  if (!want) return std::unexpected(want.error());
  // Absent means false, so a caller has to ask for a response session, and likewise for a
  // signature below.
  req.want_response_session = want->value_or(false);

  auto sign = r->optional_bool("sign");
  if (!sign) return std::unexpected(sign.error());
  req.sign = sign->value_or(false);
  return req;
}

Value ClientEncryptResponse::to_json() const {
  Value o = Value::object();
  o["envelope"] = envelope.to_json();
  o["request_envelope"] = request_envelope.to_json();
  // Tests the optional and not the number, so a session numbered 0 would still be written.
  if (client_session) o["client_session"] = *client_session;
  return o;
}

std::expected<ClientDecryptRequest, std::string> ClientDecryptRequest::from_json(const Value& v) {
  auto r = Reader::open(v, "ClientDecryptRequest", {"client_session", "request_envelope", "server_share", "seq", "ciphertext"});
  if (!r) return std::unexpected(r.error());
  ClientDecryptRequest req;

  auto session = r->unsigned_int("client_session", std::numeric_limits<uint64_t>::max(), "u64");
  if (!session) return std::unexpected(session.error());
  req.client_session = *session;

  const Value* env = r->raw("request_envelope");
  if (!env) return std::unexpected(core::missing_field("request_envelope"));
  auto e = Envelope::from_json(*env);
  if (!e) return std::unexpected(e.error());
  req.request_envelope = std::move(*e);

  auto share = r->string("server_share");
  if (!share) return std::unexpected(share.error());
  req.server_share = std::move(*share);

  // The limit makes the cast below lossless: 4294967295 is accepted and 4294967296 is an error.
  auto seq = r->unsigned_int("seq", std::numeric_limits<uint32_t>::max(), "u32");
  if (!seq) return std::unexpected(seq.error());
  req.seq = static_cast<uint32_t>(*seq);

  auto ct = r->string("ciphertext");
  if (!ct) return std::unexpected(ct.error());
  req.ciphertext = std::move(*ct);
  return req;
}

}  // namespace velmora::vrim_client
