// The updater's safety rules, each as a table whose rows vary every input the rule reads: each
// hop of a redirect chain, a body with and without a length at and over each cap, and every
// byte the signature check compares (signature, trusted comment, global signature, key id).
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fakes/simple_http_server.hpp"
#include "minisign_signer.hpp"
#include "updater/minisign.hpp"
#include "updater/service.hpp"

namespace velmora::updater {
namespace {

// Files and redirects on 127.0.0.1; every reply can leave out its length.
struct Server {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> redirects;  // path -> Location
  bool no_length = false;
  fakes::SimpleHttpServer http{[this](const fakes::SimpleRequest& req) {
    if (auto r = redirects.find(req.target); r != redirects.end())
      return fakes::SimpleReply{302, {{"Location", r->second}}, "", false, no_length};
    auto it = files.find(req.target);
    if (it == files.end()) return fakes::SimpleReply{404, {}, "not found"};
    return fakes::SimpleReply{200, {{"Content-Type", "application/octet-stream"}}, it->second, false, no_length};
  }};
  std::string url(std::string_view path) const { return http.base_url() + std::string(path); }
  // A host that is not one of the loopback names, on the same machine (127.0.0.0/8 stays local).
  std::string other_host_url(std::string_view path) const {
    return "http://127.0.0.2:" + std::to_string(http.port()) + std::string(path);
  }
};

UpdaterSettings settings_for(const Server& server, const testing::TestSigner& signer) {
  UpdaterSettings s;
  s.endpoint = server.url("/latest.json");
  s.pubkey_base64 = signer.public_key_base64();
  s.current_version = "0.28.1";
  s.allow_loopback_http = true;  // the test build's fakes speak plain HTTP on 127.0.0.1
  return s;
}

std::string feed_naming(const Server& server, std::string_view package_path, std::string_view signature) {
  return std::string(R"({"version":"0.29.0","platforms":{")") + std::string(platform_key()) + R"(":{"url":")" +
         server.url(package_path) + R"(","signature":")" + std::string(signature) + R"("}}})";
}

// The package's signature file (base64) as a publisher signs 0.29.0 for this system.
std::string signed_for(const testing::TestSigner& signer, std::string_view package) {
  return signer.sign_base64(package, true, "timestamp:1766016000\tfile:velmora\tversion:0.29.0\tplatform:" + std::string(platform_key()));
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(UpdaterRules, EveryHopOfARedirectChainIsHeldToTheAddressRules) {
  testing::TestSigner signer;
  const std::string package = "package bytes";
  struct Target {
    const char* name;
    std::string (*make)(const Server&);
  };
  const Target bad[] = {
      {"plain http to another host", [](const Server& s) { return s.other_host_url("/pkg"); }},
      {"credentials in the address",
       [](const Server& s) { return "http://user:secret@127.0.0.1:" + std::to_string(s.http.port()) + "/pkg"; }},
      {"not http at all", [](const Server&) { return std::string("file:///etc/passwd"); }},
  };
  for (const bool for_package : {false, true}) {
    for (const auto& target : bad) {
      // The bad address comes after `good` redirects that are allowed (hop 1 is the first redirect).
      for (int good = 0; good <= 4; ++good) {
        Server server;
        const std::string start = for_package ? "/pkg0" : "/latest.json";
        std::string at = start;
        for (int i = 1; i <= good; ++i) {
          const std::string next = "/hop" + std::to_string(i);
          server.redirects[at] = server.url(next);
          at = next;
        }
        server.redirects[at] = target.make(server);
        server.files["/pkg"] = package;
        server.files["/latest.json"] = feed_naming(server, "/pkg", signed_for(signer, package));
        const auto s = settings_for(server, signer);
        const std::string row = std::string(for_package ? "package, " : "feed, ") + target.name + ", after " +
                                std::to_string(good) + " allowed redirects";
        std::string error;
        if (for_package) {
          FeedRelease release{"0.29.0", "", std::nullopt, server.url(start), signed_for(signer, package)};
          auto r = download_verified(s, release, {});
          ASSERT_FALSE(r) << row;
          error = r.error();
        } else {
          auto r = check_for_update(s);
          ASSERT_FALSE(r) << row;
          error = r.error();
        }
        EXPECT_TRUE(contains(error, "https only")) << row << ": " << error;
        EXPECT_EQ(server.http.requests(), good + 1) << row;  // the refused address is never asked
      }
    }
  }
}

TEST(UpdaterRules, FiveRedirectsAreFollowedAndASixthIsNot) {
  testing::TestSigner signer;
  const std::string package = "package bytes";
  for (int redirects = 0; redirects <= 6; ++redirects) {
    Server server;
    std::string at = "/pkg0";
    for (int i = 1; i <= redirects; ++i) {
      const std::string next = "/hop" + std::to_string(i);
      server.redirects[at] = next;  // relative, joined to the hop's own address
      at = next;
    }
    server.files[at] = package;
    const auto s = settings_for(server, signer);
    FeedRelease release{"0.29.0", "", std::nullopt, server.url("/pkg0"), signed_for(signer, package)};
    auto r = download_verified(s, release, {});
    if (redirects <= 5) {
      ASSERT_TRUE(r) << redirects << " redirects: " << r.error();
      EXPECT_EQ(*r, package);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(contains(r.error(), "too many redirects")) << r.error();
    }
  }
}

TEST(UpdaterRules, SizeCapsHoldWithAndWithoutALength) {
  testing::TestSigner signer;
  constexpr uint64_t kFeedCap = 1 << 20;  // 1 MiB
  constexpr uint64_t kPackageCap = 64 * 1024;
  for (const bool no_length : {false, true}) {
    for (const uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
      const std::string row = std::string(no_length ? "without" : "with") + " a length, cap + " + std::to_string(extra);
      Server server;
      server.no_length = no_length;
      auto s = settings_for(server, signer);
      s.max_package_bytes = kPackageCap;

      // The feed: at the cap it is read (and then found not to be a feed); one byte over it is refused.
      server.files["/latest.json"] = std::string(kFeedCap + extra, ' ');
      auto feed = check_for_update(s);
      ASSERT_FALSE(feed) << row;
      EXPECT_EQ(contains(feed.error(), "larger than this program accepts"), extra == 1) << row << ": " << feed.error();

      // The package: at the cap it arrives whole and verifies; one byte over it is refused.
      const std::string package(kPackageCap + extra, 'P');
      server.files["/pkg"] = package;
      std::optional<uint64_t> declared = 12345;
      uint64_t received = 0;
      DownloadProgress progress{[&](std::optional<uint64_t> n) { declared = n; }, [&](uint64_t n) { received += n; }, {}};
      FeedRelease release{"0.29.0", "", std::nullopt, server.url("/pkg"), signed_for(signer, package)};
      auto r = download_verified(s, release, progress);
      if (extra == 0) {
        ASSERT_TRUE(r) << row << ": " << r.error();
        EXPECT_EQ(r->size(), kPackageCap) << row;
        EXPECT_EQ(declared, no_length ? std::nullopt : std::optional<uint64_t>(kPackageCap)) << row;
      } else {
        ASSERT_FALSE(r) << row;
        EXPECT_TRUE(contains(r.error(), "larger than this program accepts")) << row << ": " << r.error();
        EXPECT_LE(received, kPackageCap) << row;  // nothing past the cap is handed on
      }
    }
  }
}

TEST(UpdaterRules, EveryComparedByteOfTheSignatureCounts) {
  testing::TestSigner signer;
  const std::string package = "the package";
  const std::string comment = "timestamp:1766016000\tfile:velmora-0.29.0";
  auto key = parse_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error();
  for (const bool prehashed : {true, false}) {
    auto good = parse_signature(signer.sign_file(package, prehashed, comment));
    ASSERT_TRUE(good) << good.error();
    ASSERT_TRUE(verify(*key, *good, package)) << "unchanged";
    const char* form = prehashed ? "prehashed" : "legacy";
    auto refused = [&](const MinisignSignature& sig, const std::string& row, std::string_view why) {
      auto r = verify(*key, sig, package);
      ASSERT_FALSE(r) << form << ", " << row;
      EXPECT_TRUE(contains(r.error(), why)) << form << ", " << row << ": " << r.error();
    };
    for (size_t i = 0; i < good->signature.size(); ++i) {
      auto sig = *good;
      sig.signature[i] ^= 0x01;
      refused(sig, "signature byte " + std::to_string(i), "does not match its signature");
    }
    for (size_t i = 0; i < good->global_signature.size(); ++i) {
      auto sig = *good;
      sig.global_signature[i] ^= 0x01;
      refused(sig, "global signature byte " + std::to_string(i), "does not match its signature");
    }
    for (size_t i = 0; i < good->trusted_comment.size(); ++i) {
      auto sig = *good;
      sig.trusted_comment[i] ^= 0x01;
      refused(sig, "trusted comment byte " + std::to_string(i), "does not match its signature");
    }
    for (const auto& changed : {comment.substr(0, comment.size() - 1), comment + "x", std::string()}) {
      auto sig = *good;
      sig.trusted_comment = changed;
      refused(sig, "trusted comment \"" + changed + "\"", "does not match its signature");
    }
    for (size_t i = 0; i < good->key_id.size(); ++i) {
      auto sig = *good;
      sig.key_id[i] ^= 0x01;
      refused(sig, "key id byte " + std::to_string(i), "a key this program does not trust");
    }
    for (size_t i = 0; i < package.size(); ++i) {
      std::string other = package;
      other[i] ^= 0x01;
      auto r = verify(*key, *good, other);
      EXPECT_FALSE(r) << form << ", package byte " << i;
    }
  }
}

}  // namespace
}  // namespace velmora::updater
