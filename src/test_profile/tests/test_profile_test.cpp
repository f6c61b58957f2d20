#include "test_profile/test_profile.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef VELMORA_TEST_HOOKS
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::trunc);
  f << text;
}

int version_read() {
  auto j = velmora::test_profile::read();
  return j && j->contains("v") ? (*j)["v"].get<int>() : -1;
}

// Tests rewrite the profile while the program runs: each read gives what the file holds now,
// also when a rewrite keeps its size and comes within the file times' clock step, and after the
// file had stood unchanged (when its parse is kept).
TEST(TestProfile, EachReadGivesTheFileAsItIsNow) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-profile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "profile.json";
  ::setenv("VELMORA_TEST_QUORVEL_PROFILE", file.c_str(), 1);

  EXPECT_EQ(version_read(), -1) << "no file yet";
  write_file(file, R"({"v": 1})");
  EXPECT_EQ(version_read(), 1);
  write_file(file, R"({"v": 2})");  // same size, at once
  EXPECT_EQ(version_read(), 2);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(version_read(), 2);
  EXPECT_EQ(version_read(), 2);  // kept
  write_file(file, R"({"v": 3})");
  EXPECT_EQ(version_read(), 3);
  write_file(file, R"([3])");
  EXPECT_FALSE(velmora::test_profile::read()) << "not an object";
  fs::remove(file);
  EXPECT_FALSE(velmora::test_profile::read());

  ::unsetenv("VELMORA_TEST_QUORVEL_PROFILE");
  fs::remove_all(dir);
}

}  // namespace
#endif
