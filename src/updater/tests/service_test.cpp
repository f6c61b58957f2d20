#include "updater/service.hpp"

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fakes/loopback_http.hpp"
#include "fakes/simple_http_server.hpp"
#include "minisign_signer.hpp"
#include "updater/install.hpp"
#include "velmora/core/atomic_write.hpp"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

// A feed and its packages on 127.0.0.1.
struct FeedServer {
  std::map<std::string, std::string> files;
  fakes::SimpleHttpServer server{[this](const fakes::SimpleRequest& req) {
    auto it = files.find(req.target);
    if (it == files.end()) return fakes::SimpleReply{404, {}, "not found"};
    return fakes::SimpleReply{200, {{"Content-Type", "application/octet-stream"}}, it->second};
  }};

  std::string feed(std::string_view version, std::string_view signature, std::string_view package_path = "/pkg") {
    return std::string("{\"version\":\"") + std::string(version) + "\",\"notes\":\"Fixes\",\"pub_date\":\"2026-12-18T00:00:00Z\"," +
           "\"platforms\":{\"" + std::string(platform_key()) + "\":{\"url\":\"" + server.base_url() +
           std::string(package_path) + "\",\"signature\":\"" + std::string(signature) + "\"}}}";
  }
};

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("velmora-updater-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The trusted comment a publisher signs for `version` of this system's package.
std::string release_comment(std::string_view version, std::string_view platform = platform_key()) {
  return "timestamp:1766016000\tfile:velmora\tversion:" + std::string(version) + "\tplatform:" + std::string(platform);
}

UpdaterSettings settings_for(FeedServer& feed, const testing::TestSigner& signer) {
  UpdaterSettings s;
  s.endpoint = feed.server.base_url() + "/latest.json";
  s.pubkey_base64 = signer.public_key_base64();
  s.current_version = "0.28.1";
  s.allow_loopback_http = true;
  return s;
}

TEST(UpdaterCheck, OffersOnlyANewerReleaseAndReadsTheFeedStrictly) {
  testing::TestSigner signer;
  FeedServer feed;
  const auto s = settings_for(feed, signer);
  struct Case {
    const char* name;
    std::string body;
    const char* version;  // offered; "" nothing offered
    const char* error;    // "" no error
  };
  const Case cases[] = {
      {"newer", feed.feed("0.28.2", "c2ln"), "0.28.2", ""},
      {"newer with v", feed.feed("v0.29.0", "c2ln"), "v0.29.0", ""},
      {"same", feed.feed("0.28.1", "c2ln"), "", ""},
      {"older", feed.feed("0.27.9", "c2ln"), "", ""},
      {"pre-release of the same", feed.feed("0.28.1-rc.1", "c2ln"), "", ""},
      {"not json", "<html>", "", "could not be read"},
      {"no version", R"({"platforms":{}})", "", "could not be read"},
      {"version not a version", R"({"version":"latest","platforms":{}})", "", "could not be read"},
      {"no package for this system", R"({"version":"0.29.0","platforms":{"windows-x86_64":{"url":"https://x/y"}}})", "",
       "no package for this system"},
      {"nested too deep in a key it ignores",
       R"({"extra":)" + std::string(600, '[') + std::string(600, ']') + "," + feed.feed("0.29.0", "c2ln").substr(1), "",
       "could not be read"},
  };
  for (const auto& c : cases) {
    feed.files["/latest.json"] = c.body;
    auto r = check_for_update(s);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->has_value() ? (*r)->version : "", c.version) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  auto offered = check_for_update(s);
  feed.files["/latest.json"] = feed.feed("0.28.2", "c2ln");
  offered = check_for_update(s);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->notes, "Fixes");
  EXPECT_EQ((*offered)->date, "2026-12-18T00:00:00Z");
}

TEST(UpdaterCheck, FeedAndPackagesComeOverHttpsOnly) {
  testing::TestSigner signer;
  FeedServer feed;
  auto s = settings_for(feed, signer);
  s.allow_loopback_http = false;  // as in the release build
  feed.files["/latest.json"] = feed.feed("0.28.2", "c2ln");
  auto r = check_for_update(s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("https only"), std::string::npos) << r.error();

  FeedRelease release{"0.28.2", "", std::nullopt, feed.server.base_url() + "/pkg", signer.sign_base64("p")};
  feed.files["/pkg"] = "p";
  auto d = download_verified(s, release, {});
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("https only"), std::string::npos) << d.error();
}

// A feed that sends a byte now and then (never idle for long) cannot keep the check open: the
// check has one time limit for the whole of it.
TEST(UpdaterCheck, ATricklingFeedEndsAtTheChecksTimeLimit) {
  testing::TestSigner signer;
  FeedServer names;  // only for the feed's text
  const std::string text = names.feed("0.28.2", "c2ln");
  std::atomic<bool> client_left{false};
  fakes::LoopbackHttpServer trickle([&](const fakes::FakeRequest&, fakes::FakeConnection& c) {
    c.head(200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}});
    for (char ch : text) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!c.write(std::string_view(&ch, 1))) {
        client_left = true;
        return;
      }
    }
  });
  auto s = settings_for(names, signer);
  s.endpoint = trickle.url("/latest.json");
  s.feed_timeout = std::chrono::milliseconds(300);
  auto r = check_for_update(s);
  ASSERT_FALSE(r) << "the whole feed arrived";
  EXPECT_EQ(r.error(), "Could not download the update feed. (timed out)");
  for (int i = 0; i < 100 && !client_left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_left.load());
}

TEST(UpdaterDownload, ReportsProgressAndGivesTheBytesOnlyWhenTheSignatureHolds) {
  testing::TestSigner signer;
  testing::TestSigner stranger;
  FeedServer feed;
  const auto s = settings_for(feed, signer);
  const std::string package(300'000, 'P');
  std::string tampered = package;
  tampered[1000] = 'Q';
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"good", package, signer.sign_base64(package, true, release_comment("0.28.2")), ""},
      {"tampered", tampered, signer.sign_base64(package, true, release_comment("0.28.2")), "does not match its signature"},
      {"truncated", package.substr(0, 200'000), signer.sign_base64(package, true, release_comment("0.28.2")),
       "does not match its signature"},
      {"wrong key", package, stranger.sign_base64(package, true, release_comment("0.28.2")), "does not match its signature"},
      {"unsigned", package, "", "is not signed"},
      // Genuinely signed, but for another release than the feed offers.
      {"older release under the newer entry", package, signer.sign_base64(package, true, release_comment("0.27.0")),
       "signed as version 0.27.0, the feed offers 0.28.2"},
      {"the running release under the newer entry", package, signer.sign_base64(package, true, release_comment("0.28.1")),
       "signed as version 0.28.1, the feed offers 0.28.2"},
      {"another system's package", package, signer.sign_base64(package, true, release_comment("0.28.2", "linux-riscv64")),
       "signed for linux-riscv64"},
      {"signed without a release", package, signer.sign_base64(package), "does not name one version and one system"},
  };
  for (const auto& c : cases) {
    feed.files["/pkg"] = c.served;
    FeedRelease release{"0.28.2", "", std::nullopt, feed.server.base_url() + "/pkg", c.signature};
    std::optional<uint64_t> started;
    uint64_t received = 0;
    int finished = 0;
    DownloadProgress progress{[&](std::optional<uint64_t> n) { started = n; }, [&](uint64_t n) { received += n; },
                              [&] { ++finished; }};
    auto r = download_verified(s, release, progress);
    EXPECT_EQ(started, c.served.size()) << c.name;
    EXPECT_EQ(received, c.served.size()) << c.name;
    EXPECT_EQ(finished, 1) << c.name;
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, package);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  FeedRelease missing{"0.28.2", "", std::nullopt, feed.server.base_url() + "/nothing", signer.sign_base64(package)};
  auto r = download_verified(s, missing, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("HTTP 404"), std::string::npos) << r.error();
}

TEST(UpdaterInstall, ReplacesTheProgramInOneStepKeepingItsMode) {
  TempDir dir;
  const fs::path program = dir.path / "velmora";
  ASSERT_TRUE(core::write_file(program, "old program"));
  ASSERT_EQ(::chmod(program.c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(program.c_str(), &before), 0);

  ASSERT_TRUE(replace_program(program, "new program"));
  EXPECT_EQ(read_all(program), "new program");
  struct stat after {};
  ASSERT_EQ(::stat(program.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0751u);
  // A new file took the name (the running program keeps its own), and nothing else is left.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"velmora"});
}

TEST(UpdaterInstall, AFailedReplacementLeavesTheOldProgramAndNoTemporaryFile) {
  TempDir dir;
  // The rename cannot put a file in place of a non-empty folder.
  const fs::path program = dir.path / "velmora";
  fs::create_directories(program / "inside");
  auto r = replace_program(program, "new program");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not be installed"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(program / "inside"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"velmora"});

  auto missing = replace_program(dir.path / "absent", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"velmora"});
}

}  // namespace
}  // namespace velmora::updater
