#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "velmora/core/time_slice.hpp"

namespace {

// The calling thread's time slice in nanoseconds, where the kernel reports one.
std::optional<long long> slice_ns() {
  std::ifstream f("/proc/thread-self/sched");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("se.slice")) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return std::stoll(line.substr(colon + 1));
  }
  return std::nullopt;
}

// Slices per thread for time-shared threads came with Linux 6.12.
bool kernel_keeps_slices() {
  utsname u{};
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 6 || (major == 6 && minor >= 12);
}

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

}  // namespace

// The request keeps the thread's niceness (a nicer thread is never made less nice), and where the
// kernel keeps a slice per thread, the thread and the threads it starts get the short one.
TEST(TimeSlice, ShortSliceKeepsTheNicenessAndIsInherited) {
  std::thread([] {
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 3), 0);
    const bool granted = velmora::core::request_short_time_slice();
    EXPECT_EQ(own_nice(), 3);
    if (!kernel_keeps_slices()) GTEST_SKIP() << "this kernel keeps no slice per thread";
    ASSERT_TRUE(granted);
    const auto after = slice_ns();
    EXPECT_EQ(after, static_cast<long long>(velmora::core::kShortTimeSliceNs));
    std::optional<long long> child;
    int child_nice = 0;
    std::thread([&] {
      child = slice_ns();
      child_nice = own_nice();
    }).join();
    EXPECT_EQ(child, after);
    EXPECT_EQ(child_nice, 3);
  }).join();
}
