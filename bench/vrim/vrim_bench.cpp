// Operations per second of the Vrim crypto, each beside its baseline:
//   BM_MlKemKeygen / BM_MlKemEncaps / BM_MlKemDecaps   our ML-KEM-768 from and to key bytes, as
//       the JavaScript implementation is timed (its figures come from noble-bench.mjs in the
//       same run.sh); BM_MlKemEncapsParsed / BM_MlKemDecapsParsed on keys parsed beforehand
//   BM_EncryptRequest4K       a full request encryption of a 4 KB payload (payload hash, ML-KEM
//                             encapsulation, X25519, HKDF, ChaCha20-Poly1305, base64url, e2e object)
//   BM_ChunkDecryptBytes1K    one 1 KB response chunk under its content key, as bytes (nonce and
//                             additional data, authenticated decryption); beside `openssl speed`
//   BM_ChunkDecrypt1K         the same from its base64url text
//   BM_OpenSslChaChaPoly1K    the bare libcrypto decryption of the same 1 KB chunk, one message
//                             (init, additional data, update, tag check) on a reused context
//   BM_ResponseChunk1K        the library's response-chunk decryption as the protocol defines it:
//                             key agreement (ML-KEM decapsulation, X25519, HKDF) redone per chunk
//   BM_DecryptCommand1K       the same through the command table: argument text parsed, records
//                             read, session looked up, result written as text; the difference to
//                             BM_ResponseChunk1K is the command's own overhead
// Run: bench/vrim/run.sh (or build/test/bench/vrim/bench_vrim alone)
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "../bench_checks.hpp"
#include "vrim_client/tests/harness.hpp"
#include "velmora/vrim_crypto/mlkem768.hpp"
#include "velmora/vrim_e2e/request.hpp"
#include "velmora/vrim_e2e/response.hpp"
#include "velmora/vrim_e2e/stream.hpp"

using namespace velmora;
using namespace velmora::bridge;
namespace kem = vrim_crypto::mlkem768;

namespace {

// ML-KEM-768 as the JavaScript library is timed: key generation to key bytes, encapsulation from
// the encapsulation key's bytes, decapsulation from the decapsulation key's bytes (each parsed and
// checked per call). The *Parsed variants time the operation alone on keys parsed beforehand, as
// the client holds them. Decapsulation checks every secret it gives against the encapsulated one.
void BM_MlKemKeygen(benchmark::State& state) {
  for (auto _ : state) {
    auto kp = kem::generate();
    benchmark::DoNotOptimize(kp.dk.bytes());
    benchmark::DoNotOptimize(kp.ek_bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemKeygen);

void BM_MlKemEncaps(benchmark::State& state) {
  const auto kp = kem::generate();
  const std::array<uint8_t, kem::kEncapsulationKeySize> ek_bytes = kp.ek_bytes();
  for (auto _ : state) {
    auto ek = kem::parse_encapsulation_key(ek_bytes);
    if (!ek) state.SkipWithError("the encapsulation key did not parse");
    benchmark::DoNotOptimize(kem::encapsulate(*ek));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemEncaps);

void BM_MlKemEncapsParsed(benchmark::State& state) {
  const auto kp = kem::generate();
  const auto ek = kem::parse_encapsulation_key(kp.ek_bytes()).value();
  for (auto _ : state) benchmark::DoNotOptimize(kem::encapsulate(ek));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemEncapsParsed);

void BM_MlKemDecaps(benchmark::State& state) {
  const auto kp = kem::generate();
  const auto dk_bytes = kp.dk.bytes();
  const auto enc = kem::encapsulate(kp.dk.encapsulation_key());
  for (auto _ : state) {
    auto dk = kem::parse_decapsulation_key(dk_bytes);
    if (!dk || kem::decapsulate(*dk, enc.ciphertext) != enc.shared_secret) state.SkipWithError("decapsulation failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemDecaps);

void BM_MlKemDecapsParsed(benchmark::State& state) {
  const auto kp = kem::generate();
  const auto enc = kem::encapsulate(kp.dk.encapsulation_key());
  for (auto _ : state)
    if (kem::decapsulate(kp.dk, enc.ciphertext) != enc.shared_secret) state.SkipWithError("decapsulation failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlKemDecapsParsed);

// A chat payload of 4,096 bytes of compact JSON.
vrim_envelope::Value payload_4k() {
  vrim_envelope::Value p = vrim_envelope::Value::object();
  p["model"] = "m@velmora";
  p["stream"] = true;
  p["max_tokens"] = 512;
  p["messages"] = vrim_envelope::Value::array({{{"role", "user"}, {"content", ""}}});
  const size_t fixed = vrim_e2e::compact_json(p)->size();
  p["messages"][0]["content"] = std::string(4096 - fixed, 'x');
  return p;
}

void BM_EncryptRequest4K(benchmark::State& state) {
  test::TestEngine engine;
  auto identity = vrim_e2e::EngineIdentity::from_json(vrim_envelope::Value(engine.identity())).value();
  auto base = vrim_envelope::Envelope::from_json(test::base_envelope()).value();
  const auto payload = payload_4k();
  if (vrim_e2e::compact_json(payload)->size() != 4096) state.SkipWithError("payload is not 4 KB");
  auto session = vrim_e2e::ClientSession::generate().value();
  for (auto _ : state) {
    auto env = base;
    auto r = vrim_e2e::request::encrypt_request(env, identity, payload, std::span<const uint8_t>(session.exchange.public_share()));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_EncryptRequest4K);

// The plaintext of every 1 KB chunk; each decryption is checked against it.
const std::string kChunkText(1024, 'r');

bool is_chunk_text(std::span<const uint8_t> plain) {
  return std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) == kChunkText;
}

// One encrypted request with a response session, its reply share and a 1 KB chunk.
struct ReplyFixture {
  test::VrimHarness h;
  Json enc;
  test::TestReply reply;
  std::string chunk;
  ReplyFixture() {
    test::TestEngine engine;
    enc = h.call("vrim_client_encrypt_request",
                 Json{{"req", {{"engine", engine.identity()}, {"payload", {{"q", "hi"}}}, {"base_envelope", test::base_envelope()},
                               {"want_response_session", true}}}})
              .value();
    reply = test::TestReply::answer(enc["request_envelope"]);
    chunk = reply.chunk(7, std::string(1024, 'r'));
  }
};

void BM_ChunkDecrypt1K(benchmark::State& state) {
  ReplyFixture f;
  for (auto _ : state) {
    auto p = vrim_e2e::stream::decrypt_chunk(f.reply.key, f.reply.iv, 7, f.chunk);
    if (!p || !is_chunk_text(*p)) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ChunkDecrypt1K);

void BM_ChunkDecryptBytes1K(benchmark::State& state) {
  ReplyFixture f;
  const auto sealed = vrim_crypto::base64url::decode(f.chunk).value();
  for (auto _ : state) {
    auto p = vrim_e2e::stream::decrypt_chunk_bytes(f.reply.key, f.reply.iv, 7, sealed);
    if (!p || !is_chunk_text(*p)) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ChunkDecryptBytes1K);

void BM_OpenSslChaChaPoly1K(benchmark::State& state) {
  ReplyFixture f;
  const auto sealed = vrim_crypto::base64url::decode(f.chunk).value();
  const uint8_t aad[4] = {0, 0, 0, 7};
  auto nonce = f.reply.iv;
  std::copy(aad, aad + 4, nonce.begin());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(1024);
  for (auto _ : state) {
    int len = 0, fin = 0;
    bool ok = EVP_DecryptInit_ex2(ctx, cipher, f.reply.key.data(), nonce.data(), nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, aad, 4) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), 1024) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + 1024)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
    if (!ok || !is_chunk_text(out))
      state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_OpenSslChaChaPoly1K);

void BM_ResponseChunk1K(benchmark::State& state) {
  // The library call alone, on a session of our own with the same reply.
  ReplyFixture f;
  auto session = vrim_e2e::ClientSession::generate().value();
  auto env = vrim_envelope::Envelope::from_json(test::base_envelope("engine-test-1")).value();
  test::TestEngine engine;
  auto identity = vrim_e2e::EngineIdentity::from_json(vrim_envelope::Value(engine.identity())).value();
  vrim_e2e::request::encrypt_request(env, identity, nullptr, std::span<const uint8_t>(session.exchange.public_share())).value();
  const auto reply = test::TestReply::answer(Json::parse(env.to_json().dump()));
  const auto chunk = reply.chunk(7, std::string(1024, 'r'));
  for (auto _ : state) {
    auto p = vrim_e2e::response::decrypt_response_chunk(env, session.exchange, reply.server_share, 7, chunk);
    if (!p || !is_chunk_text(*p)) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponseChunk1K);

void BM_DecryptCommand1K(benchmark::State& state) {
  ReplyFixture f;
  const std::string args =
      Json{{"req", {{"client_session", f.enc["client_session"]}, {"request_envelope", f.enc["request_envelope"]},
                    {"server_share", f.reply.server_share}, {"seq", 7}, {"ciphertext", f.chunk}}}}
          .dump();
  // The command answers the plaintext as base64url text.
  const std::string expected = vrim_crypto::base64url::encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kChunkText.data()), kChunkText.size()));
  for (auto _ : state) {
    auto r = f.h.call("vrim_client_decrypt_response_chunk", Json::parse(args));
    if (!r || *r != Json(expected)) state.SkipWithError(r ? "the command gave other text" : r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptCommand1K);

}  // namespace

VELMORA_BENCH_MAIN()
