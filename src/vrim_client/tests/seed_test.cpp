/*
 * Follows the signing seed from a file in the resource folder to a usable key. Lookup and decoding
 * are tested apart, since the lookup hands on text that the decoder may still refuse. The last
 * test covers what creating the client state does to the caller's string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vrim_client/seed.hpp"
#include "vrim_client/state.hpp"

using namespace velmora;
using namespace velmora::bridge;
using namespace velmora::vrim_client;
namespace fs = std::filesystem;

namespace {

// The process id and the shared counter together give each object a folder of its own, which is
// deleted with the object.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("vrim-seed-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  // Opening the stream empties the file, so a second write replaces the first. The stream closes
  // within the statement, before a lookup can run.
  void write(const std::string& content) const { std::ofstream(path / kSeedFileName, std::ios::binary) << content; }
  static inline int counter = 0;
};

const std::string kLower = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace

TEST(SigningSeed, TextRules) {
  std::string upper = kLower;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto reference = secret_key_from_seed_hex(kLower).value().public_key();
  EXPECT_EQ(secret_key_from_seed_hex("  " + upper + "\n").value().public_key(), reference);
  EXPECT_EQ(secret_key_from_seed_hex("\t" + kLower + " \r\n").value().public_key(), reference);

  // Length and content are tried separately. The first two have 63 and 65 characters, while the
  // "0x" prefix (2 + 62), the inner space (32 + 1 + 31) and the final "g" (63 + 1) keep the right
  // length of 64.
  for (const std::string& bad : {kLower.substr(1), kLower + "0", "0x" + kLower.substr(2), kLower.substr(0, 32) + " " + kLower.substr(33),
                                kLower.substr(0, 63) + "g", std::string(""), std::string("   ")}) {
    auto k = secret_key_from_seed_hex(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().to_string(), "VRIM envelope signing seed must be 64 hex characters");
    EXPECT_EQ(VrimClientState::create(bad).error(), "VRIM envelope signing seed must be 64 hex characters");
  }
  EXPECT_TRUE(VrimClientState::create(upper).value()->has_signing_key());
  EXPECT_FALSE(VrimClientState::create(std::nullopt).value()->has_signing_key());
}

TEST(SigningSeed, FileLookup) {
  TempDir resources;
  AppHandle app{"app.velmora.test", "Velmora", "0.28.1", std::nullopt, std::nullopt, resources.path};
  EXPECT_FALSE(load_signing_seed_hex(app));
  // Blank or not UTF-8 counts as absent.
  resources.write(" \n\t ");
  EXPECT_FALSE(load_signing_seed_hex(app));
  resources.write(std::string("\xff\xfe") + kLower);
  EXPECT_FALSE(load_signing_seed_hex(app));
  // The text is trimmed but not otherwise checked here.
  resources.write("  not a seed  \n");
  EXPECT_EQ(load_signing_seed_hex(app), "not a seed");
  // Without a resource folder there is no seed, wherever the program was built.
  app.resource_dir.reset();
  // The seed file is still on disk at this point, so the empty result comes from resource_dir
  // alone.
  EXPECT_FALSE(load_signing_seed_hex(app));
}

TEST(SigningSeed, TheTextIsWipedOnceDecoded) {
  std::optional<std::string> seed = "  " + kLower + "\n";
  // Taken before the call: 2 spaces, 64 digits and a newline make 67, and the wipe must cover the
  // blanks too.
  const size_t length = seed->size();
  ASSERT_TRUE(VrimClientState::create(std::move(seed)).value()->has_signing_key());
  ASSERT_TRUE(seed.has_value());  // taken by reference, wiped in place
  EXPECT_EQ(*seed, std::string(length, '\0'));
  // A seed that is refused, here for having 63 digits, is wiped just the same.
  std::optional<std::string> bad = kLower.substr(1);
  EXPECT_FALSE(VrimClientState::create(std::move(bad)));
  EXPECT_EQ(*bad, std::string(63, '\0'));
}
