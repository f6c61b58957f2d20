#include "shell/page_module.hpp"

#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::shell {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Whether the file at `fd` holds exactly `module`.
bool holds(int fd, std::span<const unsigned char> module) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != module.size()) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  std::vector<unsigned char> buffer(1u << 20);
  size_t at = 0;
  while (at < module.size()) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), module.size() - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::memcmp(buffer.data(), module.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  char extra;
  return ::read(fd, &extra, 1) == 0;
}

// A folder of the user's alone: made when missing; one found must be a folder (not a link) of
// this user, and is closed to everyone else.
std::expected<void, std::string> private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("could not make " + dir.string(), errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("could not look at " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(os_error("could not make " + dir.string() + " private", errno));
  return {};
}

}  // namespace

std::string page_module_identity(std::span<const unsigned char> module) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, module.data(), static_cast<gssize>(module.size()));
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

std::vector<PageModulePlace> page_module_places(std::string_view identifier, std::string_view identity,
                                                std::string_view runtime_dir, const fs::path& cache_dir) {
  const std::string build = "page-" + std::string(identity);
  std::vector<PageModulePlace> places;
  if (!runtime_dir.empty()) {
    const fs::path root(runtime_dir);
    places.push_back({root, true, {root / identifier, root / identifier / build}});
  }
  if (!cache_dir.empty()) {
    const fs::path app = cache_dir / identifier;
    places.push_back({cache_dir, false, {app, app / "page-extensions", app / "page-extensions" / build}});
  }
  return places;
}

std::expected<fs::path, std::string> place_page_module(std::span<const unsigned char> module,
                                                        const PageModulePlace& place) {
  const fs::path& root = place.root;
  if (!root.is_absolute() || place.folders.empty()) return std::unexpected(root.string() + " is not an absolute folder");
  // The cache folder may be missing (made as the user's); the runtime folder is the system's.
  if (!place.root_private && g_mkdir_with_parents(root.c_str(), 0700) != 0)
    return std::unexpected(os_error("could not make " + root.string(), errno));
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(os_error("could not look at " + root.string(), errno));
  // Nobody else may be able to move the folders below it.
  const mode_t closed = place.root_private ? 077 : 022;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & closed) != 0)
    return std::unexpected(root.string() + " is not a private folder of this user");
  struct statvfs vfs{};
  if (::statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0)
    return std::unexpected(root.string() + " is on a file system that runs no programs (noexec)");
  for (const auto& dir : place.folders)
    if (auto made = private_folder(dir); !made) return std::unexpected(made.error());

  const fs::path& folder = place.folders.back();
  const fs::path target = folder / kPageModuleName;
  // Already there from an earlier start of this build: kept when it is these bytes exactly.
  if (int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    struct stat t{};
    const bool same = ::fstat(fd, &t) == 0 && t.st_uid == ::geteuid() && holds(fd, module);
    ::close(fd);
    if (same) return folder;
  }
  // Written beside it under a name WebKit does not load (it loads the folder's "*.so" files),
  // read back, then renamed over it. Not synced to the disk: every start checks the bytes again
  // and writes them anew when they are not these.
  std::string temp = (folder / ".libvelmora-page.so.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("could not write in " + folder.string(), errno));
  auto fail = [&](std::string why) -> std::expected<fs::path, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  for (size_t at = 0; at < module.size();) {
    const ssize_t n = ::write(fd, module.data() + at, module.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error("could not write " + target.string(), n < 0 ? errno : EIO));
    at += static_cast<size_t>(n);
  }
  if (!holds(fd, module)) return fail("what was written to " + target.string() + " did not read back as written");
  if (::fchmod(fd, 0500) != 0) return fail(os_error("could not set the mode of " + target.string(), errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(os_error("could not put " + target.string() + " in place", errno));
  ::close(fd);
  return folder;
}

}  // namespace velmora::shell
