#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "minisign_signer.hpp"
#include "velmora/core/base64.hpp"

namespace velmora::updater {
namespace {

// Signatures made by the minisign tool itself over the four bytes "test": the legacy form and
// the pre-hashed one, with the key that made them.
constexpr std::string_view kToolKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
constexpr std::string_view kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQf6LRCGA9i59SLOFxz6NxvASXDJeRtuZykwQepbDEGt87ig1BNpWaVWuNrm73YiIiJbq71Wi+dP9eKL8OC351vwIasSSbXxwA=\n"
    "trusted comment: timestamp:1555779966\tfile:test\n"
    "QtKMXWyYcwdpZAlPF7tE2ENJkRd1ujvKjlj1m9RtHTBnZPa5WKU5uWRs5GoP5M/VqE81QFuMKI5k/SfNQUaOAA==\n";
constexpr std::string_view kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=\n"
    "trusted comment: timestamp:1633700835\tfile:test\tprehashed\n"
    "wLMDjy9FLAuxZ3q4NlEvkgtyhrr0gtTu6KC4KBJdITbbOeAi1zBIYo0v4iTgt8jJpIidRJnp94ABQkJAgAooBQ==\n";

std::string with_comment(std::string_view file, std::string_view from, std::string_view to) {
  std::string s(file);
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(Minisign, SignaturesOfTheToolVerifyAndAnyChangeIsRefused) {
  auto key = parse_public_key(std::string(kToolKey));
  ASSERT_TRUE(key) << key.error();
  struct Case {
    const char* name;
    std::string file;
    std::string message;
    bool ok;
  };
  const Case cases[] = {
      {"legacy", std::string(kToolLegacy), "test", true},
      {"prehashed", std::string(kToolPrehashed), "test", true},
      {"legacy, other message", std::string(kToolLegacy), "tesT", false},
      {"prehashed, other message", std::string(kToolPrehashed), "test\n", false},
      {"legacy, trusted comment changed", with_comment(kToolLegacy, "file:test", "file:evil"), "test", false},
      {"prehashed, trusted comment changed", with_comment(kToolPrehashed, "prehashed", "Prehashed"), "test", false},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.file);
    ASSERT_TRUE(sig) << c.name << ": " << sig.error();
    EXPECT_EQ(verify(*key, *sig, c.message).has_value(), c.ok) << c.name;
  }
}

TEST(Minisign, PackagesAreRefusedUnlessSignedByTheConfiguredKey) {
  testing::TestSigner signer;
  testing::TestSigner stranger({1, 2, 3, 4, 5, 6, 7, 8});  // same key id, other key
  testing::TestSigner other_id({9, 9, 9, 9, 9, 9, 9, 9});
  auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  const std::string package(70'000, 'x');
  std::string tampered = package;
  tampered[4096] = 'y';
  const std::string not_base64 = "%%%";
  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"good, prehashed", package, signer.sign_base64(package, true), ""},
      {"good, legacy", package, signer.sign_base64(package, false), ""},
      {"tampered", tampered, signer.sign_base64(package), "does not match its signature"},
      {"truncated", package.substr(0, 65'536), signer.sign_base64(package), "does not match its signature"},
      {"empty", "", signer.sign_base64(package), "does not match its signature"},
      {"wrong key", package, stranger.sign_base64(package), "does not match its signature"},
      {"other key id", package, other_id.sign_base64(package), "key this program does not trust"},
      {"unsigned", package, "", "is not signed"},
      {"unsigned (blank)", package, "  ", "is not signed"},
      {"unreadable", package, not_base64, "signature cannot be read"},
      {"signature of another form", package, core::base64_encode("untrusted comment: x\nAAAA\n"),
       "signature cannot be read"},
  };
  for (const auto& c : cases) {
    auto r = verify_package(*key, c.signature, c.package);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

TEST(Minisign, TheBuildKeyReadsAndForeignKeyFormsDoNot) {
  // The configuration's form: base64 of the whole public-key file.
  EXPECT_TRUE(parse_public_key_base64(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUZEMDUyMTU4RDQ5MzU5QQpSV1NhTlVtTkZWTFFuN3hlZHdHRk5zRnIwakdITGJxU2U3UWdpME5Tb0xUNXMrQXpQaU9KZTUxQgo="));
  EXPECT_FALSE(parse_public_key_base64(""));
  EXPECT_FALSE(parse_public_key("untrusted comment: only a comment\n"));
  // 42 bytes, but not an Ed25519 key.
  EXPECT_FALSE(parse_public_key(core::base64_encode(std::string("Xd") + std::string(40, 'a'))));
}

}  // namespace
}  // namespace velmora::updater
