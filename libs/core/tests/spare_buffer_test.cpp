#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "velmora/core/atomic_write.hpp"
#include "velmora/core/spare_buffer.hpp"

namespace fs = std::filesystem;
using namespace velmora::core;

namespace {

std::string buffer_of(size_t capacity) {
  std::string b;
  b.reserve(capacity);
  return b;
}

}  // namespace

// The kept buffer serves the next large read that fits; a read too large for it, a buffer outside
// the kept sizes and a later keep are handled as the header says.
TEST(SpareBuffer, TheNextLargeReadFillsTheKeptBuffer) {
  (void)take_spare_buffer(0);
  std::string kept = buffer_of(8 << 20);
  const char* memory = kept.data();
  keep_spare_buffer(std::move(kept));
  ASSERT_TRUE(spare_buffer_kept());

  std::string tmpl = (fs::temp_directory_path() / "velmora-spare-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  std::string file(5 << 20, 'a');
  for (size_t i = 0; i < file.size(); i += 4093) file[i] = static_cast<char>('b' + i % 20);
  ASSERT_TRUE(write_all(fd, file));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

  std::string out = "left from before";
  ASSERT_TRUE(read_fd_into(fd, file.size(), out));
  ::close(fd);
  fs::remove(tmpl);
  EXPECT_EQ(out.data(), memory);
  EXPECT_TRUE(out == file);
  EXPECT_FALSE(spare_buffer_kept());

  // Too small for what is asked: not given, still kept.
  keep_spare_buffer(buffer_of(5 << 20));
  EXPECT_TRUE(take_spare_buffer(6 << 20).empty());
  EXPECT_TRUE(spare_buffer_kept());
  EXPECT_GE(take_spare_buffer(5 << 20).capacity(), size_t{5} << 20);

  // Below and above the kept sizes: left to their owner.
  for (size_t capacity : {kSpareSmallest / 2, kSpareLargest + 1}) {
    std::string b = buffer_of(capacity);
    keep_spare_buffer(std::move(b));
    EXPECT_FALSE(spare_buffer_kept()) << capacity;
    EXPECT_EQ(b.capacity(), capacity);
  }
}

TEST(SpareBuffer, IsFreedOnceUnusedForItsTime) {
  (void)take_spare_buffer(0);
  keep_spare_buffer(buffer_of(kSpareSmallest), std::chrono::milliseconds(30));
  EXPECT_TRUE(spare_buffer_kept());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (spare_buffer_kept() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(spare_buffer_kept());
}
