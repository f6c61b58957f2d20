// Durability of the atomic writer: the temporary file is synced before the rename and the folder
// after it. This test binary's fsync records which file each call named, then syncs for real.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/core/atomic_write.hpp"

namespace fs = std::filesystem;

namespace {
std::mutex synced_mutex;
std::vector<std::string> synced;
}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::error_code ec;
  const std::string path = fs::read_symlink(link, ec).string();
  {
    std::lock_guard lock(synced_mutex);
    synced.push_back(path);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

TEST(AtomicWrite, SyncsTheNewContentBeforeTheRenameAndTheFolderAfter) {
  std::string tmpl = (fs::temp_directory_path() / "velmora-aw-sync-XXXXXX").string();
  const fs::path dir = fs::canonical(::mkdtemp(tmpl.data()));
  const fs::path target = dir / "conversation.md";
  {
    std::lock_guard lock(synced_mutex);
    synced.clear();
  }
  ASSERT_TRUE(velmora::core::atomic_write(target, "hello"));
  {
    std::lock_guard lock(synced_mutex);
    // While it was synced, the file still had its temporary name: the rename came after.
    EXPECT_EQ(synced, (std::vector<std::string>{(dir / "conversation.md.tmp").string(), dir.string()}));
  }
  fs::remove_all(dir);
}
