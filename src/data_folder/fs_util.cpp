/*
 * Wraps POSIX file calls so that a failure comes back as the text of the OS error. The yes/no
 * checks all go through stat_path and fold any failure into false, so use them only where the
 * reason does not matter. The other functions return std::expected, and remove_dir_all is built on
 * list_dir, calling itself for subfolders. Where clean-up calls follow a failure, errno is taken
 * first, because close may overwrite it.
 */
#include "data_folder/fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "velmora/core/atomic_write.hpp"
#include "velmora/core/os_error.hpp"

namespace velmora::data_folder::fsx {
namespace fs = std::filesystem;
using core::last_os_error_text;
using core::os_error_text;

bool stat_path(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

// Since stat follows links, a link whose target is gone counts as not existing.
bool exists(const fs::path& p) {
  struct stat st;
  return stat_path(p, &st);
}

bool is_dir(const fs::path& p) {
  struct stat st;
  return stat_path(p, &st) && S_ISDIR(st.st_mode);
}

bool is_file(const fs::path& p) {
  struct stat st;
  return stat_path(p, &st) && S_ISREG(st.st_mode);
}

std::expected<fs::path, std::string> canonical(const fs::path& p) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::unexpected(last_os_error_text());
  return fs::path(r.get());
}

std::expected<void, std::string> list_dir(const fs::path& dir,
                                          const std::function<bool(const std::string&, EntryKind)>& fn) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(last_os_error_text());
  struct Closer {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  std::unique_ptr<DIR, Closer> guard(d);
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared on every round because the callback or fstatat may have left an old value there.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return std::unexpected(last_os_error_text());
      return {};
    }
    // Copied because the next readdir may overwrite the entry.
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind;
    unsigned char type = e->d_type;
    // Some file systems do not report a type in the entry, so it is looked up here.
    // AT_SYMLINK_NOFOLLOW keeps a link to a folder a Link, as d_type would report it.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error_text());
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    switch (type) {
      case DT_REG: kind = EntryKind::File; break;
      case DT_DIR: kind = EntryKind::Dir; break;
      case DT_LNK: kind = EntryKind::Link; break;
      default: kind = EntryKind::Other; break;
    }
    // An early stop counts as success, so a callback that stops because of an error must keep that
    // error itself, as remove_dir_all does with `inner`.
    if (!fn(name, kind)) return {};
  }
}

std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(last_os_error_text());
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(os_error_text(err));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return std::unexpected(os_error_text(err));
  }
  // The error number is a by-value argument, so it is fixed before the two closes can change
  // errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(in);
    ::close(out);
    return std::unexpected(os_error_text(err));
  };
  // The mode given to open is reduced by the umask and ignored when `to` already exists. With
  // umask 022 a 0666 source would give a new 0644 file; fchmod sets 0666 in both cases.
  if (::fchmod(out, st.st_mode & 07777) != 0) return fail(errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (auto w = core::write_all(out, std::string_view(buf, size_t(n))); !w) {
      ::close(in);
      ::close(out);
      return w;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so this result decides whether the copy
  // succeeded.
  if (::close(out) != 0 && errno != EINTR) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<void, std::string> remove_dir_all(const fs::path& dir) {
  struct stat st;
  // lstat, not stat: given a link to a folder, this removes the link and leaves the folder it
  // points to alone.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0) return std::unexpected(last_os_error_text());
    return {};
  }
  std::expected<void, std::string> inner;
  auto listed = list_dir(dir, [&](const std::string& name, EntryKind kind) {
    fs::path child = dir / name;
    if (kind == EntryKind::Dir) {
      // A failure deep in the tree travels up through `inner`; each level then stops its listing,
      // and what was already removed stays removed.
      inner = remove_dir_all(child);
    } else if (::unlink(child.c_str()) != 0) {
      inner = std::unexpected(last_os_error_text());
    }
    return inner.has_value();
  });
  if (!listed) return listed;
  if (!inner) return inner;
  // rmdir accepts only an empty folder, so it has to come after the entries are gone.
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error_text());
  return {};
}

}  // namespace velmora::data_folder::fsx
