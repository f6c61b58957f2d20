// The interface as packed into the program, checked against the built files it came from: the
// script hashes of the page policy are computed here from web/dist, not by the packing tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/embedded_files.hpp"

namespace fs = std::filesystem;
using namespace velmora::platform;

namespace {

std::string policy_hash(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string data = text.str();
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, md, sizeof md);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace

TEST(EmbeddedInterface, ScriptHashesAreThoseOfTheBuiltScripts) {
  const fs::path dist = VELMORA_WEB_DIST;
  ASSERT_TRUE(fs::is_directory(dist)) << dist;
  std::set<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".js" || ext == ".mjs")) expected.insert(policy_hash(e.path()));
  }
  ASSERT_GE(expected.size(), 3u) << "the boot scripts and the bundle";

  const auto& table = embedded_files();
  const std::set<std::string> packed(table.script_hashes().begin(), table.script_hashes().end());
  EXPECT_EQ(packed, expected);

  // Every one of them is allowed by the policy the page is served with.
  auto page = serve_embedded(table, "/", std::string("script-src 'self'"), "velmora://localhost", [] { return 1u; });
  std::string policy;
  for (const auto& [k, v] : page.headers)
    if (k == "Content-Security-Policy") policy = v;
  for (const auto& h : expected) EXPECT_NE(policy.find(" " + h), std::string::npos) << h;
}
