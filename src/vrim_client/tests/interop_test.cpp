// The real commands against an engine written with an independent implementation (the noble
// libraries, run by Node): the engine checks our signature and payload hash, decrypts our
// request, and encrypts reply chunks that the decrypt command must open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/vrim_crypto/ed25519.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

const fs::path kSource = VELMORA_SOURCE_DIR;

// Needs both a node that starts and the installed ML-KEM package, since either can be missing
// alone.
bool have_node_engine() {
  return std::system("node --version >/dev/null 2>&1") == 0 &&
         fs::exists(kSource / "web/node_modules/@noble/post-quantum/ml-kem.js");
}

// Single quotes carry spaces, double quotes and even an empty argument through the shell
// unchanged. An argument must not contain a single quote itself, as that would end the quoting.
// Zero means the script ran and succeeded.
int run_engine(const std::vector<std::string>& args) {
  std::string cmd = "node '" + (kSource / "tests/fakes/vrim-engine-cli.mjs").string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str());
}

// A missing file gives an empty text, so the trouble shows up in the parse and not in the read.
Json read_json(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace

TEST(VrimInterop, RequestsOpenAndRepliesDecryptAcrossImplementations) {
  if (!have_node_engine()) {
    // The full test run installs the web packages first and sets this, so the check can never
    // be skipped there without notice.
    if (std::getenv("VELMORA_REQUIRE_NODE_ENGINE"))
      FAIL() << "node and web/node_modules (npm ci in web/) are needed for the independent engine";
    GTEST_SKIP() << "node and web/node_modules (npm ci in web/) are needed for the independent engine";
  }
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vrim-interop-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(run_engine({"keygen", (dir / "keys.json").string()}), 0);
  const Json identity = read_json(dir / "keys.json")["identity"];

  const std::string seed = "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100";
  VrimHarness h(seed);
  // The content mixes multi-byte characters, quotes and control characters, where two JSON writers
  // are likeliest to differ. The literal is split before the "e" because a hex escape takes in as
  // many hex digits as follow, so \x9fe would be one escape.
  const Json payload = {{"model", "m@velmora"},
                        {"stream", true},
                        {"max_tokens", 512},
                        {"temperature", 0.7},
                        {"messages", Json::array({{{"role", "user"}, {"content", "Gr\xc3\xbc\xc3\x9f" "e \"quoted\"\n\x0b tab\t \xe2\x80\xa8"}}})}};
  Json base = base_envelope();
  auto enc = h.call("vrim_client_encrypt_request",
                    Json{{"req", {{"engine", identity}, {"payload", payload}, {"base_envelope", base},
                                  {"ephemeral_epoch", "epoch-7"}, {"want_response_session", true}, {"sign", true}}}});
  ASSERT_TRUE(enc) << enc.error();
  const Json request_envelope = (*enc)["request_envelope"];
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the engine reads it.
  std::ofstream(dir / "env.json") << (*enc)["envelope"].dump();

  auto seed_bytes = core::hex_decode(seed).value();
  std::array<uint8_t, 32> seed_arr;
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed_arr.begin());
  // The engine gets the public key worked out from the seed here, not one reported by the
  // commands, so a signature made with another key fails the check.
  const std::string pub = core::hex_encode(vrim_crypto::ed25519::secret_key_from_bytes(seed_arr).public_key());
  // The empty third text checks that a chunk without content still arrives and opens.
  const std::vector<std::string> texts = {"Hello", ", w\xc3\xb6rld", "", "\xf0\x9f\x98\x80 done"};
  std::vector<std::string> args = {"respond", (dir / "keys.json").string(), (dir / "env.json").string(), pub,
                                   (dir / "out.json").string()};
  args.insert(args.end(), texts.begin(), texts.end());
  ASSERT_EQ(run_engine(args), 0);
  const Json out = read_json(dir / "out.json");

  EXPECT_EQ(out["sig_ok"], true);
  EXPECT_EQ(out["hash_ok"], true);
  EXPECT_EQ(Json::parse(out["plaintext"].get<std::string>()), payload);
  // Checked before the loop, which would pass without testing anything if the engine returned no
  // chunks.
  ASSERT_EQ(out["chunks"].size(), texts.size());
  for (const auto& chunk : out["chunks"]) {
    // The same client_session serves all the chunks, so the session has to survive a decrypt call.
    auto r = h.call("vrim_client_decrypt_response_chunk",
                    Json{{"req", {{"client_session", (*enc)["client_session"]}, {"request_envelope", request_envelope},
                                  {"server_share", out["server_share"]}, {"seq", chunk["seq"]}, {"ciphertext", chunk["ciphertext"]}}}});
    ASSERT_TRUE(r) << r.error();
    auto bytes = vrim_crypto::base64url::decode(r->get<std::string>()).value();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), chunk["text"].get<std::string>());
  }
  // A failed ASSERT returns earlier, which leaves the key, envelope and reply files in place for a
  // look.
  fs::remove_all(dir);
}
