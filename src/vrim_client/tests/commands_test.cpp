/*
 * Calls the crypto commands by name with JSON arguments and compares their results and exact error
 * texts. The helpers build encrypt and decrypt arguments around a test engine, and the test reply
 * plays the server by producing chunks for a given request envelope. Each command test makes its
 * own harness, so session ids start at 0 again, and several checks rely on that numbering. Signing
 * works only in the harness that was given a seed.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"
#include "velmora/vrim_envelope/canonical.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;
namespace b64 = vrim_crypto::base64url;

namespace {

// The 32 bytes 00 to 1f, written as the 64 hex digits the client demands.
const std::string kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Builds a complete encrypt request for the given engine. Members of extra are written last, so
// they add optional fields or replace a default.
Json encrypt_args(const TestEngine& engine, Json extra = Json::object()) {
  Json req{{"engine", engine.identity()},
           {"payload", {{"model", "m@velmora"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}}},
           {"base_envelope", base_envelope()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
  return Json{{"req", req}};
}

// The sequence number is Json, not an integer, so that a test can pass values outside the u32
// range, such as -1.
Json decrypt_args(uint64_t session, const Json& request_envelope, const std::string& share, Json seq, const std::string& ct) {
  return Json{{"req",
               {{"client_session", session}, {"request_envelope", request_envelope}, {"server_share", share}, {"seq", seq},
                {"ciphertext", ct}}}};
}

// Decodes a base64url result to text. The caller must have asserted success first, because the
// result is dereferenced unchecked.
std::string text_of(const CommandResult& r) {
  auto bytes = b64::decode(r->get<std::string>()).value();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Signing comes after the session keys are made but before the session is registered, so the
// refused request must leave the count at 0 and the next session must still get id 0.
TEST(VrimCommands, WithoutSeedUnsignedWorksAndSignedFailsWithoutUsingAnId) {
  VrimHarness h;
  TestEngine engine;
  auto plain = h.call("vrim_client_encrypt_request", encrypt_args(engine));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE((*plain)["envelope"].contains("sig"));
  // Unused optional members are left out, not sent as null.
  EXPECT_FALSE(plain->contains("client_session"));

  auto signed_req = h.call("vrim_client_encrypt_request",
                           encrypt_args(engine, {{"sign", true}, {"want_response_session", true}}));
  ASSERT_FALSE(signed_req);
  EXPECT_EQ(signed_req.error(), "envelope signing seed not configured");
  EXPECT_EQ(*h.call("vrim_client_active_session_count", Json::object()), Json(0));

  auto next = h.call("vrim_client_encrypt_request", encrypt_args(engine, {{"want_response_session", true}}));
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["client_session"], Json(0));
}

// Follows three sessions from creation through decryption to freeing, and shows that each id
// stands for its own keys.
TEST(VrimCommands, SessionLifecycle) {
  VrimHarness h;
  TestEngine engine;
  std::vector<Json> results;
  for (int i = 0; i < 3; ++i) {
    auto r = h.call("vrim_client_encrypt_request", encrypt_args(engine, {{"want_response_session", true}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["client_session"], Json(i));
    EXPECT_EQ((*r)["envelope"], (*r)["request_envelope"]);
    results.push_back(*r);
  }
  EXPECT_EQ(*h.call("vrim_client_active_session_count", Json::object()), Json(3));

  // Chunks of session 1 in any order; a wrong sequence number fails and leaves the session usable.
  const Json& env1 = results[1]["request_envelope"];
  // The reply answers the request of session 1, so its chunks belong to that id.
  const auto reply = TestReply::answer(env1);
  // Chunk 1 is decrypted before chunk 0; joining them in order below gives the full text.
  auto second = h.call("vrim_client_decrypt_response_chunk", decrypt_args(1, env1, reply.server_share, 1, reply.chunk(1, ", world")));
  auto first = h.call("vrim_client_decrypt_response_chunk", decrypt_args(1, env1, reply.server_share, 0, reply.chunk(0, "Hello")));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(text_of(first) + text_of(second), "Hello, world");
  EXPECT_EQ(*first, Json(b64::encode(std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o'})));
  // Chunk 3 is offered under number 2, so authentication fails.
  auto wrong = h.call("vrim_client_decrypt_response_chunk", decrypt_args(1, env1, reply.server_share, 2, reply.chunk(3, "x")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "vrim e2e: crypto: aead::Error");
  // The right number, 3, works straight after that failure. An empty chunk is valid and encodes to
  // an empty string, which is not an error.
  auto empty = h.call("vrim_client_decrypt_response_chunk", decrypt_args(1, env1, reply.server_share, 3, reply.chunk(3, "")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json(""));
  // Another session's keys do not open it.
  auto other = h.call("vrim_client_decrypt_response_chunk", decrypt_args(2, env1, reply.server_share, 0, reply.chunk(0, "Hello")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "vrim e2e: crypto: aead::Error");

  // Freeing: the first free drops it, later ones and unknown ids change nothing.
  EXPECT_EQ(*h.call("vrim_client_free_session", Json{{"clientSession", uint64_t{1}}}), Json(nullptr));
  // Three sessions less one; the repeated free and the unknown id 999 below must keep it at 2.
  EXPECT_EQ(*h.call("vrim_client_active_session_count", Json::object()), Json(2));
  EXPECT_EQ(*h.call("vrim_client_free_session", Json{{"clientSession", uint64_t{1}}}), Json(nullptr));
  EXPECT_EQ(*h.call("vrim_client_free_session", Json{{"clientSession", uint64_t{999}}}), Json(nullptr));
  EXPECT_EQ(*h.call("vrim_client_active_session_count", Json::object()), Json(2));
  // The same call succeeded before the free, so the error comes from the missing session alone.
  auto gone = h.call("vrim_client_decrypt_response_chunk", decrypt_args(1, env1, reply.server_share, 0, reply.chunk(0, "Hello")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "unknown client session");
  // Ids are never reused.
  auto fourth = h.call("vrim_client_encrypt_request", encrypt_args(engine, {{"want_response_session", true}}));
  // Two sessions remain, but the counter goes on to 3 and does not take the freed 1 again.
  EXPECT_EQ((*fourth)["client_session"], Json(3));
}

// Covers what shapes an envelope besides encryption: the engine id check, the epoch and the
// signature.
TEST(VrimCommands, EnvelopeRulesEpochAndSignature) {
  VrimHarness h(kSeed);
  TestEngine engine;

  Json mismatch = encrypt_args(engine);
  mismatch["req"]["base_envelope"]["engine_id"] = "engine-other";
  auto r = h.call("vrim_client_encrypt_request", mismatch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine_id mismatch: envelope=engine-other identity=engine-test-1");

  // Spaces and a tab trim to nothing, so the epoch is treated as not given and no member is
  // written.
  auto blank = h.call("vrim_client_encrypt_request", encrypt_args(engine, {{"ephemeral_epoch", " \t "}}));
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["envelope"]["engine_id"], "engine-test-1");
  EXPECT_FALSE((*blank)["envelope"]["e2e"].contains("ephemeral_epoch"));
  // The clear payload must not appear in the result, while meta passes through unchanged.
  EXPECT_FALSE((*blank)["envelope"].contains("payload"));
  EXPECT_EQ((*blank)["envelope"]["meta"], base_envelope()["meta"]);

  // Trimming leaves "epoch-42". This harness has the seed, so signing succeeds.
  auto signed_env = h.call("vrim_client_encrypt_request",
                           encrypt_args(engine, {{"ephemeral_epoch", "  epoch-42\n"}, {"sign", true}}));
  ASSERT_TRUE(signed_env) << signed_env.error();
  const Json& env = (*signed_env)["envelope"];
  EXPECT_EQ(env["e2e"]["ephemeral_epoch"], "epoch-42");
  EXPECT_EQ(env, (*signed_env)["request_envelope"]);
  // The signature covers the epoch and verifies under the seed's public key.
  std::array<uint8_t, 32> seed;
  auto seed_bytes = core::hex_decode(kSeed).value();
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.begin());
  // Derives the public key straight from the seed, not through the client, so the check shows
  // which key signed.
  const auto pub = vrim_crypto::ed25519::secret_key_from_bytes(seed).public_key();
  auto parsed = vrim_envelope::Envelope::from_json(env).value();
  const auto sig = b64::decode(*parsed.sig).value();
  EXPECT_TRUE(vrim_crypto::ed25519::verify(pub, vrim_envelope::canonical::signing_bytes(parsed).value(), sig));
  (*parsed.e2e)["ephemeral_epoch"] = "epoch-43";
  // Changing only the epoch must break the signature, which proves that the epoch was merged
  // before signing.
  EXPECT_FALSE(vrim_crypto::ed25519::verify(pub, vrim_envelope::canonical::signing_bytes(parsed).value(), sig));

  // A signature brought by the base envelope stays when not signing.
  Json with_sig = encrypt_args(engine);
  // Any text will do as a signature here, since without the sign flag it is passed on as it came.
  with_sig["req"]["base_envelope"]["sig"] = "brought";
  EXPECT_EQ((*h.call("vrim_client_encrypt_request", with_sig))["envelope"]["sig"], "brought");
}

// Pins the exact refusals, which name the argument, the command and the cause, and the unusual
// forms that are accepted.
TEST(VrimCommands, ArgumentDecoding) {
  VrimHarness h;
  TestEngine engine;
  Json no_payload = encrypt_args(engine);
  no_payload["req"].erase("payload");
  Json null_payload = encrypt_args(engine);
  // A null payload is a value and gets encrypted; an absent one is a missing field.
  null_payload["req"]["payload"] = nullptr;
  // Positional form with all six values in field order. The null is the epoch, true asks for a
  // session and false declines signing; with the two flags swapped the call would fail, as this
  // harness has no seed.
  Json array_form{{"req", Json::array({engine.identity(), {{"a", 1}}, base_envelope(), nullptr, true, false})}};
  Json bad_engine = encrypt_args(engine);
  bad_engine["req"]["engine"].erase("kex");
  Json bad_flag = encrypt_args(engine, {{"sign", "yes"}});

  EXPECT_EQ(h.call("vrim_client_encrypt_request", no_payload).error(),
            "invalid args `req` for command `vrim_client_encrypt_request`: missing field `payload`");
  EXPECT_TRUE(h.call("vrim_client_encrypt_request", null_payload));
  auto arr = h.call("vrim_client_encrypt_request", array_form);
  ASSERT_TRUE(arr) << arr.error();
  // The earlier successful call asked for no session, so this one gets the first id.
  EXPECT_EQ((*arr)["client_session"], Json(0));
  EXPECT_EQ(h.call("vrim_client_encrypt_request", bad_engine).error(),
            "invalid args `req` for command `vrim_client_encrypt_request`: missing field `kex`");
  EXPECT_EQ(h.call("vrim_client_encrypt_request", bad_flag).error(),
            "invalid args `req` for command `vrim_client_encrypt_request`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(h.call("vrim_client_encrypt_request", Json{{"req", Json::array({1, 2})}}).error(),
            "invalid args `req` for command `vrim_client_encrypt_request`: invalid length 2, expected struct "
            "ClientEncryptRequest with 6 elements");

  const Json env = base_envelope();
  // 4294967296 is 2 to the power 32, one above the largest u32, and must be refused, not wrapped
  // to 0.
  EXPECT_EQ(h.call("vrim_client_decrypt_response_chunk", decrypt_args(0, env, "", Json(4294967296ULL), "")).error(),
            "invalid args `req` for command `vrim_client_decrypt_response_chunk`: invalid value: integer `4294967296`, "
            "expected u32");
  EXPECT_EQ(h.call("vrim_client_decrypt_response_chunk", decrypt_args(0, env, "", Json(-1), "")).error(),
            "invalid args `req` for command `vrim_client_decrypt_response_chunk`: invalid value: integer `-1`, expected u32");
  // Four values, with the ciphertext left out, where five are needed.
  EXPECT_EQ(h.call("vrim_client_decrypt_response_chunk", Json{{"req", Json::array({0, env, "", 0})}}).error(),
            "invalid args `req` for command `vrim_client_decrypt_response_chunk`: invalid length 4, expected struct "
            "ClientDecryptRequest with 5 elements");
  // A missing top-level argument is worded differently from a missing field inside req.
  EXPECT_EQ(h.call("vrim_client_free_session", Json::object()).error(),
            "invalid args `clientSession` for command `vrim_client_free_session`: command vrim_client_free_session "
            "missing required key clientSession");
}

// Dispatches by hand with an empty state table, to show that a command whose state was not
// registered answers with an error.
TEST(VrimCommands, StateNotManaged) {
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  Dispatcher d{app::build_command_table(), &app, &states};
  std::optional<CommandResult> got;
  // The callback stores the result, which is read right after dispatch, so this synchronous
  // command has to answer before dispatch returns.
  d.dispatch({"vrim_client_active_session_count", Json::object(), nullptr, [&](CommandResult r) { got = std::move(r); }});
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error(),
            "state not managed for field `state` on command `vrim_client_active_session_count`. You must call "
            "`.manage()` before using this command");
}

// Pins the text produced for each of the nine factories, since commands return these strings as
// their errors.
TEST(VrimClientError, DisplayTexts) {
  using vrim_client::VrimClientError;
  // For library errors the prefix is joined to the inner text: "iv len" becomes "vrim e2e: e2e: iv
  // len".
  const std::pair<VrimClientError, const char*> cases[] = {
      {VrimClientError::unknown_session(), "unknown client session"},
      {VrimClientError::invalid_seed(), "VRIM envelope signing seed must be 64 hex characters"},
      {VrimClientError::seed_not_configured(), "envelope signing seed not configured"},
      {VrimClientError::missing_response_session(), "expected a client response session but none was returned"},
      {VrimClientError::epoch_merge_failed(), "e2e.ephemeral_epoch merge failed: envelope missing e2e object"},
      {VrimClientError::crypto(vrim_crypto::ed25519::Error::InvalidSecretKey), "vrim crypto: invalid secret key"},
      {VrimClientError::e2e(vrim_e2e::error::Error::e2e("iv len")), "vrim e2e: e2e: iv len"},
      {VrimClientError::envelope(vrim_envelope::error::Error::invalid_envelope("x")), "vrim envelope: invalid envelope: x"},
      {VrimClientError::message("engine_id mismatch: envelope=a identity=b"), "engine_id mismatch: envelope=a identity=b"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}
