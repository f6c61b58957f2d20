/*
 * Follows an envelope from JSON text to signature and pins what each stage gives. The tests start
 * from one fixed plaintext envelope and one fixed key, change a copy, and compare the outcome with
 * a known text or with the signing bytes of the unchanged envelope. Signing depends on the earlier
 * stages: the payload hash is taken from the canonical payload, and the signing bytes then carry
 * that hash in place of the payload. Stored vectors run the same chain against expected values,
 * and the last test fixes the wording of the error values.
 */
#include <gtest/gtest.h>

#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_envelope/canonical.hpp"
#include "velmora/vrim_envelope/sign.hpp"
#include "vrim-crypto/tests/vectors.hpp"

using namespace velmora::vrim_envelope;
using namespace velmora::vrim_crypto;
using namespace velmora::test;

namespace {

// The members stand in the order the writer uses, so the written text can be compared directly.
// The payload has `b` before `a` on purpose of the checks: a reader that sorted names would be
// noticed.
Value base_json() {
  return Value::parse(R"({"vrim_version":"1.0","alg":"EdDSA","enc":"none","kid":"ekpk-rksadpaph",
    "recipient":"velmora-gateway","ts":"2025-03-04T05:06:07.089Z","nonce":"n-1","payload_hash":"",
    "payload":{"b":1,"a":"x"},"meta":{"model":"m"}})");
}

Envelope base() { return Envelope::from_json(base_json()).value(); }

// A constant seed makes the signatures the same on every run.
ed25519::SigningKey test_key() {
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5a);
  return ed25519::secret_key_from_bytes(seed);
}

// Serves both as the reference text and as the message for verification, so a signature is checked
// against the envelope as it stands after signing.
std::vector<uint8_t> bytes_of(const Envelope& e) { return canonical::signing_bytes(e).value(); }

}  // namespace

TEST(Envelope, ReadsObjectAndArrayFormsAndWritesTableOrder) {
  const Envelope e = base();
  EXPECT_EQ(e.kid, "ekpk-rksadpaph");
  EXPECT_FALSE(e.engine_id);
  EXPECT_EQ(e.payload->dump(), R"({"b":1,"a":"x"})");
  // Absent optional members such as `engine_id` and `sig` are left out of the written object, not
  // written as null.
  EXPECT_EQ(e.to_json().dump(),
            R"({"vrim_version":"1.0","alg":"EdDSA","enc":"none","kid":"ekpk-rksadpaph","recipient":"velmora-gateway",)"
            R"("ts":"2025-03-04T05:06:07.089Z","nonce":"n-1","payload_hash":"","payload":{"b":1,"a":"x"},"meta":{"model":"m"}})");

  // The array form has 16 fixed positions, with null where an optional member is absent. Counting
  // from 0, index 5 is null between the recipient and the timestamp, index 9 holds the payload and
  // index 13 the meta value; a shifted entry would land in another member.
  Value arr = Value::array({"1.0", "EdDSA", "none", "ekpk-rksadpaph", "velmora-gateway", nullptr,
                            "2025-03-04T05:06:07.089Z", "n-1", "", Value::parse(R"({"b":1,"a":"x"})"), nullptr, nullptr,
                            nullptr, Value::parse(R"({"model":"m"})"), nullptr, nullptr});
  EXPECT_EQ(Envelope::from_json(arr).value(), e);
  // Round trip through the writer.
  EXPECT_EQ(Envelope::from_json(e.to_json()).value(), e);
  // Also from the bridge's JSON type.
  EXPECT_EQ(Envelope::from_json(nlohmann::json::parse(base_json().dump())).value().nonce, "n-1");
}

TEST(Envelope, ReadingErrors) {
  // Both helpers change a fresh copy of the base object, so a case has exactly one thing wrong.
  auto without = [](const char* key) {
    Value v = base_json();
    v.erase(key);
    return v;
  };
  auto with = [](const char* key, Value value) {
    Value v = base_json();
    v[key] = std::move(value);
    return v;
  };
  struct Case { Value json; std::string error; };
  // `payload_hash` may be empty but not missing. A required member refuses null, while an optional
  // one such as `engine_id` may be null or absent but must be text when it holds a value.
  const Case cases[] = {
      {without("kid"), "missing field `kid`"},
      {without("payload_hash"), "missing field `payload_hash`"},
      {with("nonce", nullptr), "invalid type: null, expected a string"},
      {with("engine_id", 7), "invalid type: integer `7`, expected a string"},
      {with("sig", Value::array()), "invalid type: sequence, expected a string"},
      {Value::array({"1.0", "EdDSA"}), "invalid length 2, expected struct Envelope with 16 elements"},
      {Value("x"), "invalid type: string \"x\", expected struct Envelope"},
  };
  for (const auto& c : cases) {
    auto r = Envelope::from_json(c.json);
    ASSERT_FALSE(r) << c.json.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // null optional members are absent; unknown keys are ignored.
  auto e = Envelope::from_json(with("e2e", nullptr)).value();
  EXPECT_FALSE(e.e2e);
  EXPECT_TRUE(Envelope::from_json(with("extra", 1)));
}

// The signed text is a JSON object with sorted names, nested objects included: `e2e` is given as
// `kex`, `b` and comes out as `b`, `kex`. Absent members are left out. The payload is not in the
// text itself; it is bound only through `payload_hash`.
TEST(Envelope, SigningBytesCoverExactlyTheSignedFields) {
  Envelope e = base();
  e.engine_id = "engine-1";
  e.e2e = Value::parse(R"({"kex":"X25519MLKEM768","b":"2"})");
  const auto reference = bytes_of(e);
  EXPECT_EQ(std::string(reference.begin(), reference.end()),
            R"({"alg":"EdDSA","e2e":{"b":"2","kex":"X25519MLKEM768"},"enc":"none","engine_id":"engine-1",)"
            R"("kid":"ekpk-rksadpaph","nonce":"n-1","payload_hash":"","recipient":"velmora-gateway",)"
            R"("ts":"2025-03-04T05:06:07.089Z","vrim_version":"1.0"})");

  // Unsigned members.
  for (auto change : std::initializer_list<void (*)(Envelope&)>{
           [](Envelope& x) { x.payload = Value(5); }, [](Envelope& x) { x.payload.reset(); },
           [](Envelope& x) { x.meta = Value("other"); }, [](Envelope& x) { x.sig = "abc"; }}) {
    // A new copy for each change keeps the changes from adding up or cancelling out.
    Envelope c = e;
    change(c);
    EXPECT_EQ(bytes_of(c), reference);
  }
  // Signed members, and adding aad.
  for (auto change : std::initializer_list<void (*)(Envelope&)>{
           [](Envelope& x) { x.vrim_version = "1.1"; }, [](Envelope& x) { x.alg = "x"; },
           [](Envelope& x) { x.enc = "e2e-hybrid-pq"; }, [](Envelope& x) { x.kid = "k"; },
           [](Envelope& x) { x.recipient = "r"; }, [](Envelope& x) { x.ts = "t"; }, [](Envelope& x) { x.nonce = "n"; },
           [](Envelope& x) { x.payload_hash = "h"; }, [](Envelope& x) { x.engine_id.reset(); },
           [](Envelope& x) { x.engine_id = ""; }, [](Envelope& x) { x.ciphertext = "c"; }, [](Envelope& x) { x.iv = "i"; },
           [](Envelope& x) { x.aad = Value::object(); }, [](Envelope& x) { (*x.e2e)["b"] = "3"; }}) {
    // `ciphertext`, `iv` and `aad` are absent from the reference, so setting them has to add a
    // member; even an empty `aad` object counts as present. For `engine_id`, both removing it and
    // emptying it must differ from "engine-1".
    Envelope c = e;
    change(c);
    EXPECT_NE(bytes_of(c), reference);
  }
}

TEST(Envelope, SigningPlaintextAndEncryptedEnvelopes) {
  const auto key = test_key();
  // Plaintext with payload: the hash is filled in, the signature verifies and is deterministic.
  Envelope e = base();
  ASSERT_TRUE(sign::sign_envelope(e, key));
  // The hash has to be in place before the signing bytes are built, because they contain it.
  EXPECT_EQ(e.payload_hash, canonical::payload_hash(*e.payload).value());
  ASSERT_TRUE(e.sig);
  // An Ed25519 signature is 64 bytes, or 512 bits; at 6 bits a character that takes 86 characters
  // of base64url without padding.
  EXPECT_EQ(e.sig->size(), 86u);
  // The bytes are built again from the signed envelope. This works because `sig` is not among the
  // signed members, while the filled-in hash is.
  EXPECT_TRUE(ed25519::verify(key.public_key(), bytes_of(e), base64url::decode(*e.sig).value()));
  Envelope again = e;
  ASSERT_TRUE(sign::sign_envelope(again, key));
  // The second signing starts with a hash and a signature already present, and neither may
  // influence the result.
  EXPECT_EQ(again.sig, e.sig);

  // Plaintext without payload signs the empty hash as it is.
  Envelope none = base();
  none.payload.reset();
  ASSERT_TRUE(sign::sign_envelope(none, key));
  EXPECT_EQ(none.payload_hash, "");
  EXPECT_TRUE(ed25519::verify(key.public_key(), bytes_of(none), base64url::decode(*none.sig).value()));

  // Encrypted without a hash: refused, and an earlier sig stays.
  Envelope enc = base();
  enc.enc = "e2e-hybrid-pq";
  enc.sig = "earlier";
  auto r = sign::sign_envelope(enc, key);
  // The caller has to supply the hash here, since signing does not derive one for an encrypted
  // envelope.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid envelope: encrypted envelope requires payload_hash before signing");
  EXPECT_EQ(enc.sig, "earlier");
  // With a hash it is signed without touching the hash or the payload.
  enc.payload_hash = "given";
  // "given" is no real hash, which shows that signing takes the value as it stands and does not
  // compare it with the payload.
  ASSERT_TRUE(sign::sign_envelope(enc, key));
  EXPECT_EQ(enc.payload_hash, "given");
  EXPECT_NE(enc.sig, "earlier");

  // A non-finite payload number fails the plaintext signing and leaves the envelope as it was.
  Envelope bad = base();
  (*bad.payload)["x"] = std::numeric_limits<double>::infinity();
  // Infinity equals itself, so the whole envelopes can be compared afterwards; with a NaN in the
  // payload even an unchanged envelope would compare unequal.
  const Envelope before = bad;
  auto rb = sign::sign_envelope(bad, key);
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().to_string(), "canonicalization error: non-finite number");
  EXPECT_EQ(bad, before);
}

// The checks follow the order of signing: key, canonical payload, payload hash, signing bytes,
// signature. The first one to fail therefore points at the stage where the results part.
TEST(Envelope, MatchesTheIndependentSigner) {
  const auto v = load_vrim_vectors("vrim-e2e", "requests.json");
  const auto key = ed25519::secret_key_from_bytes(fixed<32>(unhex(v["signing_seed"])));
  EXPECT_EQ(to_vec(key.public_key()), unhex(v["signing_public"]));
  for (const auto& req : v["requests"]) {
    Envelope e = Envelope::from_json(req["envelope"]).value();
    // Copied out before `sig` is overwritten below, as it is the expected value at the end.
    const std::string sig = *e.sig;
    std::string payload_text;
    ASSERT_TRUE(canonical::write_canonical(req["payload"], payload_text));
    EXPECT_EQ(payload_text, req["payload_canonical"].get<std::string>());
    EXPECT_EQ(e.payload_hash, canonical::payload_hash(req["payload"]).value());
    const auto sb = bytes_of(e);
    EXPECT_EQ(std::string(sb.begin(), sb.end()), req["signing_bytes"].get<std::string>());
    // With the old signature still in place, a signing call that wrote nothing would pass the
    // comparison.
    e.sig = "to be replaced";
    ASSERT_TRUE(sign::sign_envelope(e, key));
    EXPECT_EQ(*e.sig, sig);
  }
}

TEST(EnvelopeError, DisplayTexts) {
  using error::Error;
  // Arguments differ where their order matters: the replay text names the key id before the nonce,
  // and the recipient text names the expected value before the received one. The crypto case also
  // carries the text of the wrapped error.
  const std::pair<Error, const char*> cases[] = {
      {Error::crypto(ed25519::Error::SignatureVerificationFailed), "vrim crypto error: signature verification failed"},
      {Error::json("eof"), "json error: eof"},
      {Error::canonicalization("x"), "canonicalization error: x"},
      {Error::invalid_envelope("x"), "invalid envelope: x"},
      {Error::unsupported_version("2"), "unsupported vrim_version: 2"},
      {Error::unsupported_algorithm("a"), "unsupported alg: a"},
      {Error::unsupported_encryption("e"), "unsupported enc: e"},
      {Error::invalid_timestamp("t"), "invalid timestamp: t"},
      {Error::replay("k", "n"), "replay detected for kid=k nonce=n"},
      {Error::invalid_signature(), "invalid signature"},
      {Error::payload_hash_mismatch(), "payload hash mismatch"},
      {Error::invalid_model_id("m"), "invalid model id: m"},
      {Error::encryption_failed("x"), "encryption failed: x"},
      {Error::decryption_failed("x"), "decryption failed: x"},
      {Error::invalid_recipient("a", "b"), "invalid recipient: expected a, got b"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}
