#include "updater/signed_release.hpp"

#include <gtest/gtest.h>

namespace velmora::updater {
namespace {

TEST(SignedRelease, OnlyTheOfferedNewerReleaseForThisSystemPasses) {
  const std::string_view running = "0.28.1";
  const std::string_view here = "linux-x86_64";
  struct Case {
    const char* name;
    std::string comment;
    const char* offered;
    const char* error;  // "" accepted
  };
  const Case cases[] = {
      // Comment forms.
      {"minisign's form with both fields", "timestamp:1766016000\tfile:velmora\tversion:0.28.2\tplatform:linux-x86_64",
       "0.28.2", ""},
      {"spaces, other order", "platform:linux-x86_64 version:0.28.2", "0.28.2", ""},
      {"bare words and runs of separators", "timestamp:1\t\tprehashed  version:0.28.2\tplatform:linux-x86_64\t", "0.28.2",
       ""},
      {"a leading v on one side", "version:v0.28.2\tplatform:linux-x86_64", "0.28.2", ""},
      // Versions.
      {"equal to the running one", "version:0.28.1\tplatform:linux-x86_64", "0.28.1", "not newer than the running 0.28.1"},
      {"older than the running one", "version:0.27.9\tplatform:linux-x86_64", "0.27.9", "not newer than the running"},
      {"pre-release of the running one", "version:0.28.1-rc.1\tplatform:linux-x86_64", "0.28.1-rc.1",
       "not newer than the running"},
      {"not a version", "version:latest\tplatform:linux-x86_64", "latest", "not newer than the running"},
      {"older, offered as newer", "version:0.27.0\tplatform:linux-x86_64", "0.29.0",
       "signed as version 0.27.0, the feed offers 0.29.0"},
      {"newer, but not the one offered", "version:0.28.3\tplatform:linux-x86_64", "0.28.2",
       "signed as version 0.28.3, the feed offers 0.28.2"},
      {"another pre-release of the offered one", "version:0.29.0-rc.1\tplatform:linux-x86_64", "0.29.0-rc.2",
       "the feed offers 0.29.0-rc.2"},
      // Platforms.
      {"another system", "version:0.28.2\tplatform:linux-aarch64", "0.28.2", "signed for linux-aarch64, not linux-x86_64"},
      {"platform named by case only", "version:0.28.2\tplatform:Linux-x86_64", "0.28.2", "signed for Linux-x86_64"},
      // Missing or unclear fields.
      {"minisign's default comment", "timestamp:1766016000\tfile:velmora", "0.28.2", "does not name one version"},
      {"empty comment", "", "0.28.2", "does not name one version"},
      {"no platform", "version:0.28.2", "0.28.2", "does not name one version"},
      {"no version", "platform:linux-x86_64", "0.28.2", "does not name one version"},
      {"empty version", "version:\tplatform:linux-x86_64", "0.28.2", "does not name one version"},
      {"two versions", "version:0.28.2\tplatform:linux-x86_64\tversion:0.27.0", "0.28.2", "does not name one version"},
      {"two platforms", "platform:linux-x86_64\tversion:0.28.2\tplatform:linux-aarch64", "0.28.2",
       "does not name one version"},
      {"field name in another case", "Version:0.28.2\tplatform:linux-x86_64", "0.28.2", "does not name one version"},
      {"a version inside a file name", "file:version:0.28.2\tplatform:linux-x86_64", "0.28.2",
       "does not name one version"},
  };
  for (const auto& c : cases) {
    auto r = check_signed_release(c.comment, c.offered, here, running);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
      // The interface tells these apart from a broken signature by their opening words.
      EXPECT_TRUE(r.error().starts_with("The update package is not the release it was offered as: ")) << c.name;
      EXPECT_TRUE(r.error().ends_with("; it was not installed.")) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::updater
