#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "velmora/core/atomic_write.hpp"

namespace fs = std::filesystem;
using namespace velmora::core;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmora-aw-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};
}  // namespace

TEST(AtomicWrite, TemporarySiblingNames) {
  EXPECT_EQ(temporary_sibling("/a/conversation.md", "md.tmp"), fs::path("/a/conversation.md.tmp"));
  EXPECT_EQ(temporary_sibling("/a/scheduled.json", "md.tmp"), fs::path("/a/scheduled.md.tmp"));
  EXPECT_EQ(temporary_sibling("/a/chat_storage.json", "json.tmp"), fs::path("/a/chat_storage.json.tmp"));
  EXPECT_EQ(temporary_sibling("/a/.hidden", "md.tmp"), fs::path("/a/.hidden.md.tmp"));
  EXPECT_EQ(temporary_sibling("/a/noext", "md.tmp"), fs::path("/a/noext.md.tmp"));
}

TEST(AtomicWrite, CreatesParentsReplacesAndLeavesNoTemporary) {
  TempDir t;
  fs::path target = t.path / "x" / "y" / "conversation.md";
  ASSERT_TRUE(atomic_write(target, "one"));
  ASSERT_TRUE(atomic_write(target, "two, longer"));
  EXPECT_EQ(read_file(target).value(), "two, longer");
  EXPECT_FALSE(fs::exists(t.path / "x" / "y" / "conversation.md.tmp"));
}

TEST(AtomicWrite, FailuresKeepTheOldFileWhole) {
  TempDir t;
  {
    // The temporary cannot be created (a folder holds its name).
    fs::path target = t.path / "conversation.md";
    ASSERT_TRUE(atomic_write(target, "old"));
    fs::create_directories(t.path / "conversation.md.tmp" / "x");
    auto r = atomic_write(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file(target).value(), "old");
  }
}

// A folder where no new name can be made while its files stay writable: the temporary cannot
// be created, and the old file must stay as it was (never written in place). File modes do not
// bind root, so as root the folder is made immutable instead; this runs as anyone.
TEST(AtomicWrite, FolderThatTakesNoNewNameKeepsTheOldFile) {
  TempDir t;
  fs::path target = t.path / "other.md";
  ASSERT_TRUE(atomic_write(target, "old"));
  // Closes the folder again whatever happens below.
  struct Closed {
    fs::path path;
    int fd;
    bool root = ::geteuid() == 0;
    bool set(bool closed) {
      if (!root) return ::chmod(path.c_str(), closed ? 0555 : 0755) == 0;
      int flags = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = closed ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Closed() {
      set(false);
      ::close(fd);
    }
  } folder{t.path, ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ASSERT_GE(folder.fd, 0);
  ASSERT_TRUE(folder.set(true)) << "cannot close " << t.path << " to new names: " << std::strerror(errno);
  auto r = atomic_write(target, "new");
  ASSERT_TRUE(folder.set(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), folder.root ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)");
  EXPECT_EQ(read_file(target).value(), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, FailedRenameLeavesTheTemporaryAndTheTarget) {
  TempDir t;
  // The target is a non-empty folder: the rename fails after the temporary is written.
  fs::path target = t.path / "scheduled.json";
  fs::create_directories(target / "inside");
  auto r = atomic_write(target, "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(read_file(t.path / "scheduled.md.tmp").value(), "{}");
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(AtomicWrite, ParentThatIsAFile) {
  TempDir t;
  ASSERT_TRUE(write_file(t.path / "f", "x"));
  auto r = atomic_write(t.path / "f" / "conversation.md", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(t.path / "missing").error(), "No such file or directory (os error 2)");
}

TEST(ReadFile, WholeFilesOfEverySizeAndFilesThatReportNoSize) {
  TempDir t;
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(300000)}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 26);
    ASSERT_TRUE(write_file(t.path / "f", bytes));
    EXPECT_EQ(read_file(t.path / "f").value(), bytes) << size;
  }
  // Files of the proc file system report a length of 0 and still have content.
  auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->starts_with("Name:"));
  EXPECT_TRUE(status->ends_with("\n"));
}

// A process killed while it replaces a file leaves the old file or the new one, never a part.
TEST(AtomicWrite, KilledWriterLeavesAWholeFile) {
  TempDir t;
  fs::path target = t.path / "conversation.md";
  const std::string old_text = "old and whole";
  const std::string new_text(32 << 20, 'n');
  for (int delay_us : {0, 2000, 8000, 20000, 60000}) {
    ASSERT_TRUE(write_file(target, old_text));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)atomic_write(target, new_text);
      ::_exit(0);
    }
    ::usleep(useconds_t(delay_us));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string now = read_file(target).value();
    EXPECT_TRUE(now == old_text || now == new_text) << "after " << delay_us << " us: " << now.size() << " bytes";
  }
}
