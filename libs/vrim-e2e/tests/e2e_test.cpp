/*
 * Checks request encryption and reply decryption against stored vectors and against an engine side
 * rebuilt here from the engine's secret keys. The helpers load the vectors and build the engine
 * identity, client exchange and base envelope from them. Some tests fix every random input and
 * compare exact results; others use fresh randomness, change one input at a time, or compare the
 * exact error text, whose prefix shows which layer refused.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "velmora/vrim_crypto/aead.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "velmora/vrim_e2e/kex.hpp"
#include "velmora/vrim_e2e/request.hpp"
#include "velmora/vrim_e2e/response.hpp"
#include "velmora/vrim_e2e/session.hpp"
#include "velmora/vrim_e2e/stream.hpp"
#include "velmora/vrim_envelope/canonical.hpp"
#include "velmora/vrim_envelope/sign.hpp"
#include "vrim-crypto/tests/vectors.hpp"

using namespace velmora;
using namespace velmora::vrim_e2e;
using namespace velmora::test;
using vrim_envelope::Envelope;
namespace b64 = vrim_crypto::base64url;

namespace {

// Loaded on first use and kept for the whole run, so references into it stay valid in every test.
const Value& vectors() {
  static const Value v = load_vrim_vectors("vrim-e2e", "requests.json");
  return v;
}

// value() throws if the stored identity can't be read, which fails the test at once.
EngineIdentity engine() { return EngineIdentity::from_json(vectors()["engine"]["identity"]).value(); }

vrim_transport::ClientKeyExchange client_exchange() {
  const auto& c = vectors()["client"];
  // fixed() returns a view into the temporary vector made by unhex. That vector lives until the
  // end of the full expression, so the view has to be used up within this one statement.
  return vrim_transport::ClientKeyExchange::from_secrets(fixed<64>(unhex(c["mlkem_d_z"])), fixed<32>(unhex(c["x25519_secret"])));
}

// Copies the bytes out, so unlike the view from fixed() the result may outlive the decoded vector.
// A wrong length throws before the copy.
template <size_t N>
std::array<uint8_t, N> arr(const Value& hex) {
  auto v = unhex(hex);
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), fixed<N>(v).data(), N);
  return a;
}

// The engine's side, from its secret keys: recover the request key and open the ciphertext.
std::string engine_open(const Envelope& env) {
  const auto& e = vectors()["engine"];
  auto kp = vrim_crypto::mlkem768::generate_from_seed(fixed<64>(unhex(e["mlkem_d_z"])));
  auto ct = b64::decode((*env.e2e)["mlkem_ciphertext"].get<std::string>()).value();
  // A ciphertext that isn't 1,088 bytes long throws in fixed().
  auto kem_secret = vrim_crypto::mlkem768::decapsulate(kp.dk, fixed<1088>(ct));
  auto client_pub = b64::decode((*env.e2e)["client_x25519"].get<std::string>()).value();
  // The engine's secret with the client's public key gives the same X25519 value as the client's
  // secret with the engine's public key.
  auto x = vrim_crypto::x25519::shared_secret(fixed<32>(unhex(e["x25519_secret"])), fixed<32>(client_pub)).value();
  // The ML-KEM secret goes first, as in client_request_shared_secret; swapping the two would give
  // another content key.
  auto secret = vrim_transport::hybrid::combine_shared_secrets(kem_secret, x);
  auto key = kex::derive_content_key(secret.bytes, "request", *env.engine_id, env.kid, env.nonce).value();
  auto iv = b64::decode(*env.iv).value();
  auto plain = vrim_crypto::aead::open(key, fixed<12>(iv), {}, b64::decode(*env.ciphertext).value());
  // Returned as text, so that a failed opening shows up as a mismatch in the caller's comparison.
  if (!plain) return "<aead failure>";
  return std::string(plain->begin(), plain->end());
}

// Gives the names in the order the object holds them, which lets a test check the order of writing
// as well as the set of members.
std::vector<std::string> keys_of(const Value& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// Parsed anew on each call, so a test can alter its envelope without affecting another.
Envelope base_envelope() {
  return Envelope::from_json(vectors()["requests"][0]["base_envelope"]).value();
}

}  // namespace

TEST(RequestEncryption, MatchesTheIndependentImplementationByteForByte) {
  const auto key = vrim_crypto::ed25519::secret_key_from_bytes(fixed<32>(unhex(vectors()["signing_seed"])));
  const auto client = client_exchange();
  for (const auto& req : vectors()["requests"]) {
    Envelope env = Envelope::from_json(req["base_envelope"]).value();
    // With the key, the ML-KEM message and the iv all fixed, the encryption is repeatable and can
    // be compared with stored output.
    const request::Randomness rnd{arr<32>(req["x25519_secret"]), arr<32>(req["mlkem_m"]), arr<12>(req["iv"])};
    std::optional<std::span<const uint8_t>> share;
    // The span points into client's share, so client is declared outside the loop and outlives it.
    if (req["want_response_session"].get<bool>()) share = std::span<const uint8_t>(client.public_share());
    ASSERT_TRUE(request::encrypt_request_with(env, engine(), req["payload"], share, rnd));
    EXPECT_EQ(compact_json(req["payload"]).value(), req["plaintext"].get<std::string>());
    // Signing has to come before the comparison, because the stored envelope is compared with the
    // signed one. Ed25519 signatures are deterministic, so the same key and message give the same
    // signature.
    ASSERT_TRUE(vrim_envelope::sign::sign_envelope(env, key));
    // Same members and values (the reference writes its own member order).
    EXPECT_EQ(nlohmann::json(env.to_json()), nlohmann::json(req["envelope"]));
    // Equal envelopes show that the two writers agree; this also shows that the engine's secret
    // keys recover the text.
    EXPECT_EQ(engine_open(env), req["plaintext"].get<std::string>());
  }
}

TEST(RequestEncryption, EnvelopeShapeAndFreshRandomness) {
  const auto client = ClientSession::generate().value();
  const Value payload = Value::parse(R"({"z":1,"a":{"y":-0.0,"b":[1.5,"\u0001"]}})");
  Envelope a = base_envelope(), b = base_envelope();
  ASSERT_TRUE(request::encrypt_request(a, engine(), payload, std::span<const uint8_t>(client.exchange.public_share())));
  ASSERT_TRUE(request::encrypt_request(b, engine(), payload, std::nullopt));

  EXPECT_EQ(a.enc, "e2e-hybrid-pq");
  EXPECT_EQ(a.engine_id, "engine-7f3a");
  EXPECT_FALSE(a.payload);
  // 12 bytes are 96 bits, which is 16 characters of 6 bits with no padding.
  EXPECT_EQ(a.iv->size(), 16u);
  EXPECT_EQ(a.payload_hash, vrim_envelope::canonical::payload_hash(payload).value());
  EXPECT_EQ(keys_of(*a.e2e), (std::vector<std::string>{"kex", "client_share", "mlkem_ciphertext", "client_x25519",
                                                       "content_alg", "engine_mlkem_encap", "engine_x25519"}));
  // Without a response session client_share is missing and the other members keep their order.
  EXPECT_EQ(keys_of(*b.e2e), (std::vector<std::string>{"kex", "mlkem_ciphertext", "client_x25519", "content_alg",
                                                       "engine_mlkem_encap", "engine_x25519"}));
  EXPECT_EQ((*a.e2e)["client_share"], b64::encode(client.exchange.public_share()));
  EXPECT_EQ((*a.e2e)["engine_x25519"], engine().x25519_public);
  // Members in their order, negative zero as -0.0, control characters as \u00xx.
  EXPECT_EQ(engine_open(a), R"({"z":1,"a":{"y":-0.0,"b":[1.5,"\u0001"]}})");
  EXPECT_EQ(a.meta, base_envelope().meta);

  // The hash depends on the payload alone and so matches; the values compared below depend on the
  // random inputs and must differ.
  EXPECT_EQ(a.payload_hash, b.payload_hash);
  EXPECT_NE(a.iv, b.iv);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_NE((*a.e2e)["client_x25519"], (*b.e2e)["client_x25519"]);
  EXPECT_NE((*a.e2e)["mlkem_ciphertext"], (*b.e2e)["mlkem_ciphertext"]);
}

TEST(RequestEncryption, IdentityErrors) {
  // Starts from the valid identity and replaces a single key, so the expected error can come only
  // from that key.
  auto with = [](const char* field, std::string value) {
    EngineIdentity id = engine();
    if (std::string(field) == "mlkem") id.mlkem_encapsulation_key = std::move(value);
    if (std::string(field) == "x25519") id.x25519_public = std::move(value);
    return id;
  };
  auto ek = b64::decode(engine().mlkem_encapsulation_key).value();
  auto bad_coefficient = ek;
  // ML-KEM packs coefficients in 12 bits, the first in byte 0 and the low half of byte 1. These
  // two lines make it 0xfff = 4095, above the largest allowed value 3328, while the length stays
  // right, so the key passes the size check and fails in parsing.
  bad_coefficient[0] = 0xff;
  bad_coefficient[1] |= 0x0f;
  // "a=b" and "AAAA+A" contain characters outside the base64url alphabet. The cases below them
  // decode but have a wrong length, or have the right length and are refused further on, where the
  // prefix changes from "e2e" to "transport".
  const std::pair<EngineIdentity, std::string> cases[] = {
      {with("mlkem", "a=b"), "e2e: invalid mlkem_encapsulation_key"},
      {with("mlkem", b64::encode(std::span(ek).first(1183))), "e2e: mlkem encap len 1183 expected 1184"},
      {with("mlkem", b64::encode(bad_coefficient)), "transport: ml-kem error: invalid encapsulation key"},
      {with("x25519", "AAAA+A"), "e2e: invalid x25519_public"},
      {with("x25519", b64::encode(std::vector<uint8_t>(31, 9))), "e2e: x25519_public length"},
      {with("x25519", b64::encode(std::vector<uint8_t>(32, 0))), "transport: x25519 error"},
  };
  for (const auto& [id, text] : cases) {
    Envelope env = base_envelope();
    // An empty object hashes and serialises without trouble, so the call gets as far as reading
    // the identity's keys.
    auto r = request::encrypt_request(env, id, Value::object(), std::nullopt);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), text);
  }
}

TEST(ResponseChunks, MatchTheIndependentEngine) {
  const auto client = client_exchange();
  for (const auto& reply : vectors()["replies"]) {
    const Envelope req = Envelope::from_json(reply["request_envelope"]).value();
    const std::string share = reply["server_share"];
    for (const auto& chunk : reply["chunks"]) {
      // Each call starts again from the share and the request envelope; no state passes from one
      // chunk to the next.
      auto plain = response::decrypt_response_chunk(req, client, share, chunk["seq"].get<uint32_t>(),
                                                    chunk["ciphertext"].get<std::string>());
      ASSERT_TRUE(plain) << plain.error().to_string();
      EXPECT_EQ(*plain, unhex(chunk["plaintext"]));
    }
  }
}

TEST(ResponseChunks, KeyInputsAndSequenceNumbersAreBound) {
  const auto client = client_exchange();
  const auto& reply = vectors()["replies"][0];
  const Envelope req = Envelope::from_json(reply["request_envelope"]).value();
  const std::string share = reply["server_share"];
  const auto& chunk = reply["chunks"][1];
  const uint32_t seq = chunk["seq"];
  const std::string ct = chunk["ciphertext"];
  // The unchanged inputs must decrypt first; otherwise the failures expected below would prove
  // nothing about the changes.
  ASSERT_TRUE(response::decrypt_response_chunk(req, client, share, seq, ct));

  // Each wrong input still has a valid form, so it passes the earlier checks and shows up only
  // when the tag is verified.
  auto expect_aead = [&](const Envelope& r, uint32_t s) {
    auto res = response::decrypt_response_chunk(r, client, share, s, ct);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().to_string(), "crypto: aead::Error");
  };
  // A wrong number alters both the nonce and the additional data.
  expect_aead(req, seq + 1);
  expect_aead(req, 0);
  // The lambdas capture nothing, so they convert to plain function pointers and fit in one list.
  // Removing the engine id selects "engine-dev" while an empty id is used as it stands; neither
  // gives the key for this request's engine.
  for (auto change : std::initializer_list<void (*)(Envelope&)>{
           [](Envelope& r) { r.engine_id = "engine-other"; }, [](Envelope& r) { r.engine_id.reset(); },
           [](Envelope& r) { r.engine_id = ""; }, [](Envelope& r) { r.kid = "other"; },
           [](Envelope& r) { r.nonce = "other"; }}) {
    // A fresh copy each time, so that the changes don't add up.
    Envelope r = req;
    change(r);
    expect_aead(r, seq);
  }
  // Bytes 0..3 of the request iv are replaced by the sequence number, so they do not matter.
  Envelope r = req;
  auto iv = b64::decode(*r.iv).value();
  iv[0] ^= 0xff;
  r.iv = b64::encode(iv);
  EXPECT_TRUE(response::decrypt_response_chunk(r, client, share, seq, ct));

  // The reply made for a request without engine_id uses "engine-dev", and naming it gives the same key.
  const auto& dev = vectors()["replies"][1];
  Envelope dev_req = Envelope::from_json(dev["request_envelope"]).value();
  // Makes sure that this vector really takes the fallback path before the id is filled in.
  ASSERT_FALSE(dev_req.engine_id);
  dev_req.engine_id = "engine-dev";
  EXPECT_TRUE(response::decrypt_response_chunk(dev_req, client, dev["server_share"].get<std::string>(),
                                               dev["chunks"][0]["seq"].get<uint32_t>(),
                                               dev["chunks"][0]["ciphertext"].get<std::string>()));
}

TEST(ResponseChunks, ErrorTexts) {
  const auto client = client_exchange();
  const auto& reply = vectors()["replies"][0];
  const Envelope req = Envelope::from_json(reply["request_envelope"]).value();
  const std::string share = reply["server_share"];
  const std::string ct = reply["chunks"][0]["ciphertext"];
  // Changes only the request's iv; nullopt stands for a request without one.
  auto iv_of = [&](std::optional<std::string> iv) {
    Envelope r = req;
    r.iv = std::move(iv);
    return r;
  };
  struct Case { Envelope req; std::string share; std::string ct; std::string text; };
  // Each case spoils one input and leaves the others valid. "A" carries 6 bits, less than one
  // byte. "AB" carries 12 bits, one byte and four left over that aren't zero (0001), so it fails
  // as undecodable and not as a wrong length. The share must have 1,120 bytes: a 1,088-byte ML-KEM
  // ciphertext and a 32-byte X25519 key.
  const Case cases[] = {
      {req, share, "", "e2e: chunk too short"},
      {req, share, b64::encode(std::vector<uint8_t>(15, 1)), "e2e: chunk too short"},
      {req, share, ct + "=", "e2e: chunk ciphertext"},
      {req, share, "A", "e2e: chunk ciphertext"},
      {req, "!", ct, "e2e: server_share"},
      {req, b64::encode(std::vector<uint8_t>(1000, 1)), ct, "transport: invalid share length: expected 1120, got 1000"},
      {iv_of(std::nullopt), share, ct, "e2e: iv"},
      {iv_of("AB"), share, ct, "e2e: iv"},
      {iv_of(b64::encode(std::vector<uint8_t>(11, 1))), share, ct, "e2e: iv len"},
  };
  for (const auto& c : cases) {
    // The sequence number can be 0 throughout, because each case fails before a tag is checked.
    auto r = response::decrypt_response_chunk(c.req, client, c.share, 0, c.ct);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(StreamChunks, EmptyPlaintextAndNonceLayout) {
  std::array<uint8_t, 32> key{};
  key.fill(7);
  std::array<uint8_t, 12> base{};
  // Gives 01 02 ... 0c. Its first four bytes equal the sequence number used below, so the nonce
  // that decrypt_chunk builds is the base itself, and the chunk can be sealed directly under base.
  for (int i = 0; i < 12; ++i) base[size_t(i)] = uint8_t(i + 1);
  // Chunk 0x01020304 under nonce 01 02 03 04 05 06 ... 0c with that sequence number as additional data.
  const uint8_t seq_be[4] = {1, 2, 3, 4};
  // Sealing an empty plaintext leaves just the 16-byte tag, the shortest input that passes the
  // length check.
  const auto tag_only = vrim_crypto::aead::seal(key, base, seq_be, {}).value();
  auto r = stream::decrypt_chunk(key, base, 0x01020304, b64::encode(tag_only));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // One higher in the last byte of the number is enough to make the tag fail.
  EXPECT_EQ(stream::decrypt_chunk(key, base, 0x01020305, b64::encode(tag_only)).error().to_string(), "crypto: aead::Error");
}

TEST(EngineIdentity, ReadingFormsAndErrors) {
  const Value obj = vectors()["engine"]["identity"];
  Value arr = Value::array();
  // The array form has no names, so the values are put in the order in which from_json lists its
  // fields.
  for (const char* k : {"engine_id", "kex", "mlkem_encapsulation_key", "x25519_public", "ed25519_public"}) arr.push_back(obj[k]);
  // Converting to nlohmann::json sorts the members, so this compares names and values and not
  // their order.
  EXPECT_EQ(nlohmann::json(EngineIdentity::from_json(arr)->to_json()), nlohmann::json(obj));
  Value missing = obj;
  missing.erase("ed25519_public");
  EXPECT_EQ(EngineIdentity::from_json(missing).error(), "missing field `ed25519_public`");
  // An array that is too short is reported by its length, not by the first field it lacks.
  EXPECT_EQ(EngineIdentity::from_json(Value::array({"a"})).error(),
            "invalid length 1, expected struct EngineIdentity with 5 elements");
  EXPECT_EQ(EngineIdentity::from_json(Value(3)).error(), "invalid type: integer `3`, expected struct EngineIdentity");
}
