/*
 * Keeps the highest epoch remembered for a role in a small text file, so that a lower epoch can be
 * refused later. The assert function only reads and compares, while the remember functions raise
 * the floor and create its directory when needed. Both read through one function that tells a
 * missing file (no floor yet) from an unreadable or corrupt one (an error). Writers exclude one
 * another with a lock file beside the floor, and readers need no lock because the floor is
 * replaced by a rename.
 */
#include "velmora/quorvel-attest/epoch_floor.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>

#include "velmora/core/atomic_write.hpp"
#include "velmora/core/hex.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/text.hpp"

namespace velmora::quorvel_attest {

namespace fs = std::filesystem;

// A value that is unset or not valid UTF-8 makes the search fall through to the next candidate.
// For the first two variables a blank value does so too; trimming serves that test alone, and the
// path keeps the value as given.
fs::path epoch_floor_dir_from(const EnvLookup& env) {
  auto usable = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (auto v = usable("VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR"); v && !core::trim_unicode(*v).empty())
    return fs::path(*v);
  if (auto v = usable("XDG_STATE_HOME"); v && !core::trim_unicode(*v).empty())
    return fs::path(*v) / "velmora-quorvel-attest";
  if (auto v = usable("HOME")) return fs::path(*v) / ".local" / "state" / "velmora-quorvel-attest";
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "velmora-quorvel-attest";
}

fs::path epoch_floor_dir() {
  return epoch_floor_dir_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

fs::path floor_path(std::string_view role) { return epoch_floor_dir() / (std::string(role) + ".epoch"); }

namespace {

// Accepts decimal digits with at most one leading plus sign. Anything else, including an empty
// string or a minus sign, yields no value, which the reader reports as corruption and not as a
// floor of 0.
std::optional<uint64_t> parse_floor(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a final digit 5
    // gives exactly UINT64_MAX and passes, while a final 6 makes the bound 1844674407370955160 and
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Owns one descriptor and closes it on every return path. A negative value is allowed, so the
// result of open can be wrapped first and tested afterwards; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes `content` to a fresh temporary sibling, flushes it and renames it over `path`.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view content) {
  unsigned char rnd[6];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return std::unexpected(std::string("no randomness for a temporary name"));
  // The temporary name stays in the target's directory, since rename cannot move a file across
  // file systems.
  fs::path tmp = path;
  tmp += "." + core::hex_encode(rnd) + ".tmp";
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.get() < 0) return std::unexpected(core::last_os_error_text());
  auto written = core::write_all(f.get(), content);
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at a file whose contents never reached the disk.
  if (!written || ::fsync(f.get()) != 0) {
    // The error text is taken before unlink, which may overwrite errno.
    std::string err = written ? core::last_os_error_text() : written.error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = core::last_os_error_text();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // Make the rename itself durable.
  Fd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

AttestResult<std::optional<uint64_t>> read_epoch_floor_at(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    // Only a missing file means that no floor exists. Other failures, such as a denied permission,
    // stay errors, so an unreadable floor is not mistaken for a first run.
    if (errno == ENOENT) return std::optional<uint64_t>{};
    return std::unexpected(AttestError::io("read epoch floor " + path.string() + ": " + core::last_os_error_text()));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(AttestError::io("read epoch floor " + path.string() + ": " + core::last_os_error_text()));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!core::is_valid_utf8(text))
    return std::unexpected(AttestError::io("read epoch floor " + path.string() + ": stream did not contain valid UTF-8"));
  std::string_view trimmed = core::trim_unicode(text);
  auto v = parse_floor(trimmed);
  if (!v) return std::unexpected(AttestError::policy("corrupt epoch floor " + path.string() + ": " + std::string(trimmed)));
  return std::optional<uint64_t>{*v};
}

// An epoch equal to the floor passes: with a floor of 7, epochs 7 and 8 are accepted and 6 is
// refused. Nothing is written here, so the floor moves only when a remember function is called.
AttestResult<void> assert_epoch_monotonic_at(std::string_view role, uint64_t epoch, const fs::path& path) {
  const std::string prefix = std::string(role) + " epoch " + std::to_string(epoch);
  if (epoch == 0) return std::unexpected(AttestError::policy(prefix + " is invalid"));
  auto floor = read_epoch_floor_at(path);
  if (!floor) return std::unexpected(floor.error());
  if (*floor && epoch < **floor)
    return std::unexpected(
        AttestError::policy(prefix + " is below persisted floor " + std::to_string(**floor) + " (RB-04)"));
  return {};
}

AttestResult<void> remember_epoch_at(const fs::path& path, uint64_t epoch) {
  if (epoch == 0) return std::unexpected(AttestError::policy("invalid epoch 0"));
  auto floor = read_epoch_floor_at(path);
  if (!floor) return std::unexpected(floor.error());
  // Zero can stand for "no floor" because epoch 0 was refused above. Returning here also spares
  // the directory and the lock file when there is nothing to raise.
  if (epoch <= floor->value_or(0)) return {};

  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);  // 0777 before the umask
    if (ec) return std::unexpected(AttestError::io("epoch floor dir: " + core::os_error_text(ec)));
  }
  const std::string write_failed = "write epoch floor " + path.string() + ": ";
  // Writers take turns; the floor is read again under the lock, so that a writer that saw an
  // older floor cannot lower the one written meanwhile.
  fs::path lock_path = path;
  // The lock needs its own file: the rename gives the floor path a new inode, so a lock on the old
  // one would not hold back a writer that opens the new one.
  lock_path += ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (lock.get() < 0) return std::unexpected(AttestError::io(write_failed + core::last_os_error_text()));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(AttestError::io(write_failed + core::last_os_error_text()));
  }
  // If two writers both saw 3 and the one with 9 wrote first, the one with 5 now reads 9 and
  // leaves it alone.
  auto current = read_epoch_floor_at(path);
  if (!current) return std::unexpected(current.error());
  if (epoch <= current->value_or(0)) return {};
  if (auto w = replace_file(path, std::to_string(epoch) + "\n"); !w)
    return std::unexpected(AttestError::io(write_failed + w.error()));
  return {};  // the lock is released when `lock` closes
}

AttestResult<void> remember_epoch(std::string_view role, uint64_t epoch) {
  return remember_epoch_at(floor_path(role), epoch);
}

}  // namespace velmora::quorvel_attest
