/*
 * Plays both ends of an encrypted exchange inside one process. A command goes by name through the
 * dispatcher to its handler, while the engine's side is computed directly with the crypto
 * libraries. The engine's identity goes into the encrypt request, the resulting envelope goes to
 * the answer step, and that step yields the key and IV with which reply chunks are sealed for the
 * decrypt command.
 */
#pragma once
// Drives the crypto commands through the real command table, with an engine built from the
// protocol libraries standing on the other side.
#include <future>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "app/command_table.hpp"
#include "velmora/vrim_crypto/aead.hpp"
#include "velmora/vrim_crypto/base64url.hpp"
#include "velmora/vrim_crypto/random.hpp"
#include "velmora/vrim_crypto/x25519.hpp"
#include "velmora/vrim_e2e/kex.hpp"
#include "velmora/vrim_transport/key_exchange.hpp"
#include "vrim_client/state.hpp"

namespace velmora::test {

using namespace velmora::bridge;

struct VrimHarness {
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, std::nullopt};
  StateTable states;
  // Gets the addresses of app and states, so both are declared before it, and a harness has to
  // stay where it was built.
  Dispatcher dispatcher{app::build_command_table(), &app, &states};

  explicit VrimHarness(std::optional<std::string> seed = std::nullopt) {
    // A malformed seed makes value() throw, which ends the test in the constructor. Without a seed
    // the state simply has no signing key.
    states.manage(vrim_client::VrimClientState::create(std::move(seed)).value());
  }

  CommandResult call(const std::string& name, Json args) {
    std::promise<CommandResult> p;
    auto f = p.get_future();
    // The callback holds p by reference, so call must not return before the reply is in. It waits
    // without a time limit: a handler that accepts the command and then drops the callback would
    // hang the test.
    bool handled = dispatcher.dispatch({name, std::move(args), nullptr, [&](CommandResult r) { p.set_value(std::move(r)); }});
    if (!handled) return std::unexpected("not handled");
    return f.get();
  }
};

// An engine with fresh keys: its identity record and secrets.
struct TestEngine {
  std::string id = "engine-test-1";
  vrim_crypto::mlkem768::KeyPair kem = vrim_crypto::mlkem768::generate();
  std::array<uint8_t, 32> x25519_secret = vrim_crypto::os_random<32>();

  Json identity() const {
    return Json{{"engine_id", id},
                {"kex", "X25519MLKEM768"},
                {"mlkem_encapsulation_key", vrim_crypto::base64url::encode(kem.ek_bytes())},
                {"x25519_public", vrim_crypto::base64url::encode(vrim_crypto::x25519::public_key(x25519_secret))},
                {"ed25519_public", "not-decoded"}};
  }
};

// The engine's reply to an encrypted request: a server share and a chunk encrypter.
struct TestReply {
  std::string server_share;
  vrim_e2e::kex::ContentKey key;
  std::array<uint8_t, 12> iv;

  // The client share must be 1216 bytes: a 1184-byte ML-KEM key, then a 32-byte X25519 key. The
  // server share keeps that order, ciphertext first and public key last, and both secrets are
  // combined into one.
  static TestReply answer(const Json& request_envelope) {
    namespace b64 = vrim_crypto::base64url;
    const auto share = b64::decode(request_envelope["e2e"]["client_share"].get<std::string>()).value();
    auto ek = vrim_transport::hybrid::parse_encapsulation_key(std::span(share).first(1184)).value();
    auto enc = vrim_crypto::mlkem768::encapsulate(ek);
    auto x_secret = vrim_crypto::os_random<32>();
    auto x = vrim_crypto::x25519::shared_secret(x_secret, std::span<const uint8_t, 32>(share.data() + 1184, 32)).value();
    auto secret = vrim_transport::hybrid::combine_shared_secrets(enc.shared_secret, x);
    std::vector<uint8_t> server(enc.ciphertext.begin(), enc.ciphertext.end());
    auto pub = vrim_crypto::x25519::public_key(x_secret);
    server.insert(server.end(), pub.begin(), pub.end());
    // The id enters the key derivation, so both sides need the same fallback when the envelope
    // names no engine.
    const std::string engine_id = request_envelope.contains("engine_id") ? request_envelope["engine_id"].get<std::string>()
                                                                          : std::string("engine-dev");
    TestReply r;
    r.server_share = b64::encode(server);
    r.key = vrim_e2e::kex::derive_content_key(secret.bytes, "response", engine_id, request_envelope["kid"].get<std::string>(),
                                              request_envelope["nonce"].get<std::string>())
                .value();
    auto iv = b64::decode(request_envelope["iv"].get<std::string>()).value();
    std::copy(iv.begin(), iv.end(), r.iv.begin());
    return r;
  }

  // The sequence number, big-endian, replaces the first four IV bytes and is also bound to the
  // chunk as associated data. For seq 258 those bytes are 00 00 01 02, and IV bytes 4 to 11 stay.
  // Sealing two texts under one seq would repeat a nonce.
  std::string chunk(uint32_t seq, std::string_view text) const {
    const uint8_t be[4] = {uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
    std::array<uint8_t, 12> nonce = iv;
    std::copy(be, be + 4, nonce.begin());
    auto sealed = vrim_crypto::aead::seal(key, nonce, be, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return vrim_crypto::base64url::encode(sealed.value());
  }
};

inline Json base_envelope(std::optional<std::string> engine_id = std::nullopt) {
  Json e{{"vrim_version", "1.0"},
         {"alg", "EdDSA"},
         {"enc", "none"},
         {"kid", "ekpk-rksadpaph"},
         {"recipient", "velmora-gateway"},
         {"ts", "2025-03-04T05:06:07.089Z"},
         {"nonce", "5d7c59d4-9a0e-4a53-b1b2-0e4d1c2f3a4b"},
         {"payload_hash", ""},
         {"meta", {{"conversation_id", "chat-1"}, {"model", "m@velmora"}}}};
  // Left out rather than set to null, because TestReply::answer uses contains() to choose its
  // fallback.
  if (engine_id) e["engine_id"] = *engine_id;
  return e;
}

}  // namespace velmora::test
