// The page extension written out for WebKit: into the build's own folder, owner-only, read back;
// a copy of the same bytes kept, anything else in its place replaced; folders that others could
// change refused (so the program then offers the page no extension at all).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/page_module.hpp"

using namespace velmora::shell;
namespace fs = std::filesystem;

namespace {

// The values wrap at 256 but drift by one every 251 bytes, so the pattern does not simply repeat:
// byte 0 is 0, byte 256 is (1792 + 1) mod 256 = 1. Zero bytes occur throughout, so code that
// stopped at a NUL would be caught.
const std::vector<unsigned char> kModule = [] {
  std::vector<unsigned char> m(300000);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 7 + i / 251);
  return m;
}();

struct Root {
  fs::path dir;
  Root() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/velmora-page-module-XXXXXX";
    dir = ::mkdtemp(name);
  }
  ~Root() {
    std::error_code ec;
    // Tests change the root's mode, so the owner's rights are restored before the tree is removed.
    // The error_code forms keep the destructor from throwing.
    fs::permissions(dir, fs::perms::owner_all, ec);
    fs::remove_all(dir, ec);
  }
};

// lstat reports a link itself, not its target. The mask keeps the setuid, setgid and sticky bits,
// so a comparison with 0700 also fails when one of those is set.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// module's bytes.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string bytes(const std::vector<unsigned char>& m) { return {m.begin(), m.end()}; }

// The iterator's order is unspecified, which does not matter while callers expect a single name.
// Hidden files are listed too, so a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Must stay below kModule: globals of one source file are initialised in the order they are
// defined.
const std::string kIdentity = page_module_identity(kModule);

PageModulePlace runtime_place(const Root& r) {
  return page_module_places("app.example.desktop", kIdentity, r.dir.string(), {}).at(0);
}

TEST(PageModule, ItsIdentityIsTheHashOfItsBytes) {
  // The well-known SHA-256 test value for "abc", in lower-case hex; another hash or another
  // spelling of it fails here.
  EXPECT_EQ(page_module_identity(std::vector<unsigned char>{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto other = kModule;
  other[123456] ^= 1;
  EXPECT_NE(page_module_identity(other), kIdentity);
}

TEST(PageModule, PlacesAreTheRuntimeFolderThenTheCacheFolderNamedByTheBuild) {
  const auto both = page_module_places("app.example.desktop", "abc", "/run/user/7", "/home/u/.cache");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].root, "/run/user/7");
  EXPECT_TRUE(both[0].root_private);
  // The folders run from the outermost below the root to the one that holds the module, so back()
  // is the module's own and folders[0] lies directly in the root.
  EXPECT_EQ(both[0].folders.back(), "/run/user/7/app.example.desktop/page-abc");
  EXPECT_EQ(both[1].root, "/home/u/.cache");
  EXPECT_FALSE(both[1].root_private);
  EXPECT_EQ(both[1].folders.back(), "/home/u/.cache/app.example.desktop/page-extensions/page-abc");
  // Without a runtime folder only the cache is tried.
  const auto cache = page_module_places("app.example.desktop", "abc", "", "/home/u/.cache");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0].root, "/home/u/.cache");
}

TEST(PageModule, IsWrittenIntoTheBuildsOwnFolderOwnerOnlyAndLeavesNothingElse) {
  Root r;
  ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
  const auto place = runtime_place(r);
  const auto folder = place_page_module(kModule, place);
  ASSERT_TRUE(folder) << folder.error();
  // The result is the folder that holds the module, not the path of the module file.
  EXPECT_EQ(*folder, r.dir / "app.example.desktop" / ("page-" + kIdentity));
  for (const auto& dir : place.folders) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(read_all(*folder / "libvelmora-page.so"), bytes(kModule));
  // Read and execute for the owner, with no write bit even for the owner.
  EXPECT_EQ(mode_of(*folder / "libvelmora-page.so"), 0500u);
  EXPECT_EQ(names_in(*folder), std::vector<std::string>{"libvelmora-page.so"});

  // The cache's place: its folders made below a cache folder that does not exist yet.
  const auto cache = page_module_places("app.example.desktop", kIdentity, "", r.dir / "cache").at(0);
  const auto in_cache = place_page_module(kModule, cache);
  ASSERT_TRUE(in_cache) << in_cache.error();
  EXPECT_EQ(read_all(*in_cache / "libvelmora-page.so"), bytes(kModule));
  EXPECT_EQ(mode_of(r.dir / "cache" / "app.example.desktop" / "page-extensions"), 0700u);
}

TEST(PageModule, ACopyOfTheSameBytesIsKeptAndAnythingElseInItsPlaceIsReplaced) {
  Root r;
  ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
  const auto place = runtime_place(r);
  const fs::path file = place.folders.back() / "libvelmora-page.so";
  ASSERT_TRUE(place_page_module(kModule, place));
  struct stat first{};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  ASSERT_TRUE(place_page_module(kModule, place));
  struct stat again{};
  ASSERT_EQ(::stat(file.c_str(), &again), 0);
  // A new file renamed over the first would have another inode, since both exist at the same
  // moment.
  EXPECT_EQ(again.st_ino, first.st_ino) << "the same bytes are not written again";

  // Another build's module, the same cut short or grown by a byte, a byte changed, a link to
  // another file: each is replaced by the program's own bytes.
  auto changed = bytes(kModule);
  // The length stays the same here, so only a comparison of the contents can tell this copy from
  // the right one.
  changed[1000] ^= 1;
  const fs::path elsewhere = r.dir / "elsewhere.so";
  for (const std::string& other : {std::string("another build"), bytes(kModule).substr(0, kModule.size() - 1),
                                   bytes(kModule) + "x", changed, std::string()}) {
    // The placed file has no write bit, so an ordinary user could not open it for writing; it is
    // removed first and the substitute created fresh.
    fs::remove(file);
    // The empty entry selects the link case; the other entries are written as file contents.
    if (other.empty()) {
      std::ofstream(elsewhere) << "a file elsewhere";
      fs::create_symlink(elsewhere, file);
    } else {
      std::ofstream(file, std::ios::binary) << other;
    }
    const auto folder = place_page_module(kModule, place);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(read_all(file), bytes(kModule)) << other.size();
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(names_in(*folder), std::vector<std::string>{"libvelmora-page.so"});
  }
  EXPECT_EQ(read_all(elsewhere), "a file elsewhere") << "a link's target is never written";
}

TEST(PageModule, AFolderOpenToOthersIsClosedAndOneOthersCouldChangeIsRefused) {
  {
    Root r;
    ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
    const auto place = runtime_place(r);
    ASSERT_EQ(::mkdir(place.folders[0].c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to really open the folder to
    // everyone.
    ASSERT_EQ(::chmod(place.folders[0].c_str(), 0777), 0);
    ASSERT_TRUE(place_page_module(kModule, place));
    EXPECT_EQ(mode_of(place.folders[0]), 0700u);
  }
  {
    // A runtime folder that is not the user's alone, and a cache folder others may write in.
    Root r;
    // Group read and search rights alone are enough to refuse a root marked root_private, even
    // though the group cannot write.
    ASSERT_EQ(::chmod(r.dir.c_str(), 0750), 0);
    const auto refused = place_page_module(kModule, runtime_place(r));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), r.dir.string() + " is not a private folder of this user");
    // A cache root is held to a looser rule: 0702 lets others write and is refused, while 0755
    // below lets them only read and search and is accepted.
    ASSERT_EQ(::chmod(r.dir.c_str(), 0702), 0);
    const auto cache = page_module_places("app.example.desktop", kIdentity, "", r.dir).at(0);
    EXPECT_FALSE(place_page_module(kModule, cache));
    ASSERT_EQ(::chmod(r.dir.c_str(), 0755), 0);
    EXPECT_TRUE(place_page_module(kModule, cache)) << "a cache folder only others may read is fine";
  }
  {
    // A link where one of its folders should be, and a plain file.
    Root r;
    ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
    const auto place = runtime_place(r);
    ASSERT_EQ(::mkdir((r.dir / "other").c_str(), 0700), 0);
    // The link's target is a 0700 folder of the same user, so the refusal can only come from the
    // link itself.
    fs::create_directory_symlink(r.dir / "other", place.folders[0]);
    const auto link = place_page_module(kModule, place);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), place.folders[0].string() + " is not a folder of this user");
    EXPECT_TRUE(fs::is_empty(r.dir / "other"));
    // Removes the link, not the folder it points to, which frees the name for the plain file.
    fs::remove(place.folders[0]);
    std::ofstream(place.folders[0]) << "x";
    EXPECT_FALSE(place_page_module(kModule, place));
  }
  // Root could write into the other user's folder anyway, so the refusal has to come from
  // comparing the owner, not from a failed write.
  if (::geteuid() == 0) {
    // A folder of another user (only root can make one here).
    Root r;
    ASSERT_EQ(::chmod(r.dir.c_str(), 0700), 0);
    const auto place = runtime_place(r);
    ASSERT_EQ(::mkdir(place.folders[0].c_str(), 0700), 0);
    ASSERT_EQ(::chown(place.folders[0].c_str(), 4242, 4242), 0);
    const auto theirs = place_page_module(kModule, place);
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error(), place.folders[0].string() + " is not a folder of this user");
  }
}

TEST(PageModule, ARelativeOrMissingRootIsRefused) {
  EXPECT_FALSE(place_page_module(kModule, page_module_places("app.example.desktop", kIdentity, "run", {}).at(0)));
  // A missing runtime root is refused rather than created, unlike the missing cache root in the
  // earlier test, which is made on demand.
  EXPECT_FALSE(
      place_page_module(kModule, page_module_places("app.example.desktop", kIdentity, "/nonexistent/run", {}).at(0)));
}

}  // namespace
