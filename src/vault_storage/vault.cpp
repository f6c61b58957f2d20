#include "vault_storage/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"

namespace velmora::vault_storage {
namespace {

namespace fs = std::filesystem;

// Symbolic links followed in one walk before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

VaultError os_now() { return VaultError::os(errno); }

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('/', start);
    std::string_view piece = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The data folder in canonical form, or as stored when that fails (for example when it is missing).
fs::path canonical_root(const fs::path& root) {
  char* real = ::realpath(root.c_str(), nullptr);
  if (!real) return root;
  fs::path p(real);
  std::free(real);
  return p;
}

// mkdir -p with 0777 before the umask.
bool create_dir_all(const fs::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    return false;
  }
  return true;
}

// Where a walk ended.
struct Walk {
  std::vector<Fd> dirs;  // dirs[0] is the data folder; each the next folder down
  // The final entry when it exists and is not a folder: its name in dirs.back().
  std::optional<std::string> leaf;
  struct stat leaf_stat{};
  // Names below dirs.back() that do not exist yet (links already resolved).
  std::vector<std::string> missing;

  bool found() const { return missing.empty(); }
  bool found_dir() const { return missing.empty() && !leaf; }
  int dir() const { return dirs.back().get(); }
};

class Walker {
 public:
  explicit Walker(const fs::path& root) : root_(canonical_root(root)) {}

  // Walks `rel` (split at "/") from the data folder. A missing data folder is created first
  // when `create_root` is set.
  VaultResult<Walk> walk(std::string_view rel, bool create_root) {
    Walk w;
    Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root && errno == ENOENT && create_root) {
      if (!create_dir_all(root_)) return std::unexpected(os_now());
      root = Fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root) return std::unexpected(os_now());
    w.dirs.push_back(std::move(root));

    auto parts = split(rel);
    std::deque<std::string> queue(parts.begin(), parts.end());
    int links = 0;
    while (!queue.empty()) {
      std::string name = std::move(queue.front());
      queue.pop_front();
      if (name.empty() || name == ".") continue;
      if (!w.missing.empty()) {
        // Below a missing entry nothing exists: only names remain, and ".." steps back.
        if (name == "..")
          w.missing.pop_back();
        else
          w.missing.push_back(std::move(name));
        continue;
      }
      if (name == "..") {
        if (w.dirs.size() > 1) {
          w.dirs.pop_back();
          continue;
        }
        // Above the data folder (a link such as "../data/sub" that climbs out and comes back
        // in): what remains counts only when it leads back inside.
        std::string rest = root_.parent_path().native();
        for (const auto& n : queue) rest += "/" + n;
        auto inside = below_root(rest);
        if (!inside) return std::unexpected(VaultError(VaultError::Kind::EscapesRoot));
        queue.assign(inside->begin(), inside->end());
        continue;
      }
      Fd entry(::openat(w.dir(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!entry) {
        if (errno != ENOENT) return std::unexpected(os_now());
        w.missing.push_back(std::move(name));
        continue;
      }
      struct stat st{};
      if (::fstat(entry.get(), &st) != 0) return std::unexpected(os_now());
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return std::unexpected(VaultError::os(ELOOP));
        auto target = read_link(entry.get());
        if (!target) return std::unexpected(target.error());
        std::vector<std::string> next;
        if (!target->empty() && (*target)[0] == '/') {
          // An absolute target counts only when it lies in the data folder; the walk goes on
          // from the data folder's own handle.
          auto inside = below_root(*target);
          if (!inside) return std::unexpected(VaultError(VaultError::Kind::EscapesRoot));
          w.dirs.resize(1);
          next = std::move(*inside);
        } else {
          next = split(*target);
        }
        queue.insert(queue.begin(), next.begin(), next.end());
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        w.dirs.push_back(std::move(entry));
        continue;
      }
      if (!queue.empty()) return std::unexpected(VaultError::os(ENOTDIR));
      w.leaf = std::move(name);
      w.leaf_stat = st;
    }
    return w;
  }

 private:
  static VaultResult<std::string> read_link(int fd) {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
      if (n < 0) return std::unexpected(os_now());
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }

  // The names of an absolute link target relative to the data folder, or std::nullopt when
  // it lies outside. The target's longest existing leading part is made canonical (links
  // outside the data folder, such as a linked home folder, are resolved); the rest is kept.
  std::optional<std::vector<std::string>> below_root(const std::string& target) const {
    auto names = split(target);
    size_t keep = names.size();
    fs::path resolved;
    for (;; --keep) {
      fs::path prefix("/");
      for (size_t i = 0; i < keep; ++i) prefix /= names[i];
      if (char* real = ::realpath(prefix.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
        break;
      }
      if (keep == 0) return std::nullopt;
    }
    auto resolved_names = split(resolved.native());
    auto root_names = split(root_.native());
    if (resolved_names.size() < root_names.size() ||
        !std::equal(root_names.begin(), root_names.end(), resolved_names.begin()))
      return std::nullopt;
    std::vector<std::string> rel(resolved_names.begin() + static_cast<std::ptrdiff_t>(root_names.size()),
                                 resolved_names.end());
    rel.insert(rel.end(), names.begin() + static_cast<std::ptrdiff_t>(keep), names.end());
    return rel;
  }

  fs::path root_;
};

// Creates the missing names below the walk's folder: all as folders, or all but the last
// when `last_is_file`. Returns the handle of the deepest folder.
VaultResult<Fd> create_missing(Walk& w, bool last_is_file) {
  Fd current(::openat(w.dir(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(os_now());
  size_t dirs = w.missing.size() - (last_is_file ? 1 : 0);
  for (size_t i = 0; i < dirs; ++i) {
    const std::string& name = w.missing[i];
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_now());
    // Whatever stands there now must be a real folder: a link put in its place is not followed.
    Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ELOOP ? VaultError::os(EEXIST) : os_now());
    current = std::move(next);
  }
  return current;
}

VaultResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_now());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads to the end; more than `limit` bytes (a file that grew after its size was checked) is
// refused with `too_large`.
VaultResult<std::string> read_all(int fd, size_t limit, const VaultError& too_large) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_now());
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) return std::unexpected(too_large);
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes `content` as the whole new content of `name` in the folder `dir`: into a fresh hidden
// sibling first, then renamed over the name. A killed writer leaves the old file whole, and a
// hard link to the old file (perhaps from outside the data folder) is never written through.
VaultResult<void> replace_file(int dir, const std::string& name, std::string_view content) {
  struct stat old{};
  const bool existed = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(old.st_mode)) return std::unexpected(VaultError::os(EISDIR));
  if (existed && !S_ISREG(old.st_mode)) {
    // A pipe or a device is no file to replace: written in place, never waited on.
    Fd special(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!special) return std::unexpected(os_now());
    if (auto r = write_all(special.get(), content); !r) return r;
    if (::close(special.release()) != 0) return std::unexpected(os_now());
    return {};
  }
  std::string tmp;
  Fd file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    uint64_t rnd = 0;
    if (::getrandom(&rnd, sizeof rnd, 0) != sizeof rnd) return std::unexpected(os_now());
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(rnd));
    tmp = "." + name + suffix;
    file = Fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return std::unexpected(os_now());
  }
  if (!file) return std::unexpected(VaultError::os(EEXIST));
  auto fail = [&](VaultError e) -> VaultResult<void> {
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // The same name keeps its permission bits.
  if (existed && S_ISREG(old.st_mode) && ::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(os_now());
  if (auto r = write_all(file.get(), content); !r) return fail(r.error());
  if (::fsync(file.get()) != 0) return fail(os_now());
  if (::close(file.release()) != 0) return fail(os_now());
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(os_now());
  return {};
}

// The names of an open folder, skipping "." and ".." and names that are not UTF-8, sorted by bytes.
VaultResult<std::vector<std::string>> read_names(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_now());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    VaultError e = os_now();
    ::close(fd);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) {
        VaultError e = os_now();
        ::closedir(dir);
        return std::unexpected(e);
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == ".." || !core::is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Where an entry itself lives: the walked folder above it and its own name (the last segment,
// not followed when it is a link).
struct Named {
  Walk parent;
  std::string name;
};

VaultResult<Named> confined_parent(const fs::path& root, std::string_view rel, bool create_root) {
  if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
  auto parts = split(rel);
  if (parts.empty()) return std::unexpected(VaultError(VaultError::Kind::EmptyPath));
  std::string name = parts.back();
  parts.pop_back();
  std::string parent;
  for (const auto& p : parts) parent += (parent.empty() ? "" : "/") + p;
  auto w = Walker(root).walk(parent, create_root);
  if (!w) return std::unexpected(w.error());
  return Named{std::move(*w), std::move(name)};
}

// The lexical checks, then the walk.
VaultResult<Walk> confined_walk(const fs::path& root, std::string_view rel, bool create_root) {
  if (auto ok = check_relative_path(rel); !ok) return std::unexpected(ok.error());
  return Walker(root).walk(rel, create_root);
}

}  // namespace

VaultError VaultError::os(int err) { return VaultError(Kind::Os, core::os_error_text(err)); }

std::string VaultError::text() const {
  switch (kind_) {
    case Kind::NotConfigured: return "chat data root not configured";
    case Kind::EmptyPath: return "path must not be empty";
    case Kind::ControlChar: return "path must not contain control characters";
    case Kind::NotRelative: return "path must be relative and must not contain '..'";
    case Kind::InvalidSegment: return "invalid path segment";
    case Kind::EscapesRoot: return "path escapes data root";
    case Kind::NotAFile: return "not a file: " + detail_;
    case Kind::TooLarge: return "file is too large to attach: " + detail_;
    case Kind::TooLargeToRead: return "file is too large to read: " + detail_;
    case Kind::InvalidUtf8: return "stream did not contain valid UTF-8";
    case Kind::Os:
    case Kind::Other: return detail_;
  }
  return detail_;
}

VaultResult<void> check_relative_path(std::string_view rel_path) {
  std::string copy(core::trim_unicode(rel_path));
  if (copy.empty()) return std::unexpected(VaultError(VaultError::Kind::EmptyPath));
  // The path as received, untrimmed: that is the name the system calls get.
  if (std::any_of(rel_path.begin(), rel_path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return std::unexpected(VaultError(VaultError::Kind::ControlChar));
  std::replace(copy.begin(), copy.end(), '\\', '/');
  if (copy.starts_with('/') || copy.starts_with("..") || copy.find("/..") != std::string::npos)
    return std::unexpected(VaultError(VaultError::Kind::NotRelative));
  size_t start = 0;
  for (;;) {
    size_t end = copy.find('/', start);
    std::string_view seg(copy.data() + start, (end == std::string::npos ? copy.size() : end) - start);
    if (seg.empty() || seg == "." || seg == "..") return std::unexpected(VaultError(VaultError::Kind::InvalidSegment));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

VaultResult<std::vector<std::string>> list_names(const fs::path& root, std::string_view rel_dir) {
  if (core::trim_unicode(rel_dir).empty()) {
    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::vector<std::string>{};
    return read_names(dir.get());
  }
  auto w = confined_walk(root, rel_dir, false);
  if (!w) {
    if (w.error().kind() == VaultError::Kind::Os) return std::vector<std::string>{};
    return std::unexpected(w.error());
  }
  if (!w->found_dir()) return std::vector<std::string>{};
  return read_names(w->dir());
}

VaultResult<std::optional<std::string>> read_utf8(const fs::path& root, std::string_view rel_path) {
  auto w = confined_walk(root, rel_path, false);
  if (!w) {
    if (w.error().kind() == VaultError::Kind::Os) return std::optional<std::string>{};
    return std::unexpected(w.error());
  }
  if (!w->found() || !w->leaf || !S_ISREG(w->leaf_stat.st_mode)) return std::optional<std::string>{};
  Fd file(::openat(w->dir(), w->leaf->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::unexpected(os_now());
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(os_now());
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
  // A read of any size would hold the program (and its memory) for as long as it takes.
  const VaultError too_large(VaultError::Kind::TooLargeToRead,
                             std::string(core::trim_unicode(rel_path)) + " (limit " +
                                 std::to_string(kMaxReadBytes / (1024 * 1024)) + " MiB)");
  if (static_cast<uint64_t>(st.st_size) > kMaxReadBytes) return std::unexpected(too_large);
  auto text = read_all(file.get(), kMaxReadBytes, too_large);
  if (!text) return std::unexpected(text.error());
  if (!core::is_valid_utf8(*text)) return std::unexpected(VaultError(VaultError::Kind::InvalidUtf8));
  return std::optional<std::string>(std::move(*text));
}

VaultResult<void> write_utf8(const fs::path& root, std::string_view rel_path, std::string_view content) {
  auto w = confined_walk(root, rel_path, true);
  if (!w) return std::unexpected(w.error());
  if (!w->missing.empty()) {
    auto parent = create_missing(*w, true);
    if (!parent) return std::unexpected(parent.error());
    return replace_file(parent->get(), w->missing.back(), content);
  }
  if (!w->leaf) return std::unexpected(VaultError::os(EISDIR));
  return replace_file(w->dir(), *w->leaf, content);
}

VaultResult<void> make_dir(const fs::path& root, std::string_view rel_dir) {
  auto w = confined_walk(root, rel_dir, true);
  if (!w) return std::unexpected(w.error());
  if (w->leaf) return std::unexpected(VaultError::os(EEXIST));
  if (w->missing.empty()) return {};
  auto made = create_missing(*w, false);
  if (!made) return std::unexpected(made.error());
  return {};
}

VaultResult<bool> exists(const fs::path& root, std::string_view rel_path) {
  auto w = confined_walk(root, rel_path, false);
  if (!w) {
    if (w.error().kind() == VaultError::Kind::Os) return false;
    return std::unexpected(w.error());
  }
  return w->found();
}

VaultResult<bool> is_directory(const fs::path& root, std::string_view rel_path) {
  auto w = confined_walk(root, rel_path, false);
  if (!w) {
    if (w.error().kind() == VaultError::Kind::Os) return false;
    return std::unexpected(w.error());
  }
  return w->found_dir();
}

VaultResult<bool> remove_file(const fs::path& root, std::string_view rel_path) {
  auto at = confined_parent(root, rel_path, false);
  if (!at) {
    if (at.error().kind() == VaultError::Kind::Os) return false;
    return std::unexpected(at.error());
  }
  if (!at->parent.found_dir()) return false;
  struct stat st{};
  if (::fstatat(at->parent.dir(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_now());
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(VaultError::os(EISDIR));
  // The parent was opened O_PATH: unlinkat needs a real folder handle.
  Fd dir(::openat(at->parent.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(os_now());
  if (::unlinkat(dir.get(), at->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_now());
  }
  return true;
}

VaultResult<void> rename_entry(const fs::path& root, std::string_view from, std::string_view to) {
  auto src = confined_parent(root, from, false);
  if (!src) return std::unexpected(src.error());
  if (auto ok = check_relative_path(to); !ok) return std::unexpected(ok.error());
  if (!src->parent.found_dir()) return std::unexpected(VaultError::os(ENOENT));
  struct stat st{};
  if (::fstatat(src->parent.dir(), src->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_now());
  auto dst = confined_parent(root, to, false);
  if (!dst) return std::unexpected(dst.error());
  // A folder may not move into itself or below itself. Every folder the target would be made in
  // is among the folders already walked (the ones still missing are new), so the check runs
  // before anything is created and a refused move leaves nothing behind.
  if (S_ISDIR(st.st_mode)) {
    for (const auto& d : dst->parent.dirs) {
      struct stat ds{};
      if (::fstat(d.get(), &ds) == 0 && ds.st_dev == st.st_dev && ds.st_ino == st.st_ino)
        return std::unexpected(VaultError::os(EINVAL));
    }
  }
  Fd dst_dir;
  if (!dst->parent.missing.empty()) {
    auto made = create_missing(dst->parent, false);
    if (!made) return std::unexpected(made.error());
    dst_dir = std::move(*made);
  } else {
    if (dst->parent.leaf) return std::unexpected(VaultError::os(ENOTDIR));
    dst_dir = Fd(::openat(dst->parent.dir(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dst_dir) return std::unexpected(os_now());
  }
  Fd from_dir(::openat(src->parent.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd to_dir(::openat(dst_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from_dir || !to_dir) return std::unexpected(os_now());
  if (::renameat2(from_dir.get(), src->name.c_str(), to_dir.get(), dst->name.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(os_now());
  return {};
}

}  // namespace velmora::vault_storage
