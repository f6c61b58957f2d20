#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "velmora/core/web_process_env.hpp"

namespace {

using velmora::core::EnvSetting;

bool has_entry(const std::vector<std::string>& env, const std::string& entry) {
  for (const auto& e : env)
    if (e == entry) return true;
  return false;
}

bool names(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return true;
  return false;
}

// What each setting becomes in the program's environment, in what a launched program is given,
// and whether it is counted as the web process's own.
TEST(WebProcessEnv, SetForTheProgramAndLeftOutOfLaunchedPrograms) {
  struct Case {
    const char* name;
    const char* preset;  // the user's own value, or null
    const char* own;     // the program's environment after the call
    bool launched;       // a launched program is given the variable
  };
  const Case cases[] = {
      {"VELMORA_TEST_WEB_ONLY_A", nullptr, "1000", false},
      {"VELMORA_TEST_WEB_ONLY_B", "7", "7", true},  // the user's value stays, and reaches programs
      {"VELMORA_TEST_WEB_ONLY_C", "", "", true},    // set to nothing is still set by the user
  };
  std::vector<EnvSetting> settings;
  for (const auto& c : cases) {
    ::unsetenv(c.name);
    if (c.preset) ::setenv(c.name, c.preset, 1);
    settings.push_back({c.name, "1000"});
  }
  ::setenv("VELMORA_TEST_UNRELATED", "kept", 1);
  velmora::core::set_web_process_env(settings);

  const auto launched = velmora::core::launched_program_env();
  const auto& own_names = velmora::core::web_process_only_names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* now = std::getenv(c.name);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(std::string(now), c.own);
    EXPECT_EQ(names(launched, c.name), c.launched);
    if (c.launched) {
      EXPECT_TRUE(has_entry(launched, std::string(c.name) + "=" + c.own));
    }
    bool counted = false;
    for (const auto& n : own_names) counted = counted || n == c.name;
    EXPECT_EQ(counted, !c.launched);
  }
  EXPECT_TRUE(has_entry(launched, "VELMORA_TEST_UNRELATED=kept"));
  // A name that only begins like one of ours is another variable.
  ::setenv("VELMORA_TEST_WEB_ONLY_AB", "x", 1);
  EXPECT_TRUE(has_entry(velmora::core::launched_program_env(), "VELMORA_TEST_WEB_ONLY_AB=x"));

  std::vector<std::string> entries{"A=1", "B=2"};
  const auto pointers = velmora::core::env_pointers(entries);
  ASSERT_EQ(pointers.size(), 3u);
  EXPECT_STREQ(pointers[0], "A=1");
  EXPECT_STREQ(pointers[1], "B=2");
  EXPECT_EQ(pointers[2], nullptr);
}

// The program's own table: each entry names an engine option and holds a number.
TEST(WebProcessEnv, TheProgramsSettingsAreEngineNumbers) {
  ASSERT_GT(std::size(velmora::core::kWebProcessSettings), 0u);
  for (const auto& s : velmora::core::kWebProcessSettings) {
    EXPECT_TRUE(s.name.starts_with("JSC_")) << s.name;
    EXPECT_FALSE(s.value.empty());
    EXPECT_EQ(s.value.find_first_not_of("0123456789."), std::string_view::npos) << s.value;
  }
}

}  // namespace
