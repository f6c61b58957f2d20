#include "velmora/core/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "velmora/core/large_pages.hpp"
#include "velmora/core/os_error.hpp"
#include "velmora/core/spare_buffer.hpp"

namespace velmora::core {
namespace fs = std::filesystem;

fs::path temporary_sibling(const fs::path& target, std::string_view tmp_extension) {
  std::string name = target.filename().string();
  // The extension starts at the last dot that is not the first character.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name != "..")
    name = name.substr(0, dot + 1) + std::string(tmp_extension);
  else
    name += "." + std::string(tmp_extension);
  return target.parent_path() / name;
}

std::expected<void, std::string> create_dir_all(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    fs::path parent = dir.parent_path();
    if (parent == dir) return std::unexpected(os_error_text(err));
    if (auto r = create_dir_all(parent); !r) return r;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    err = errno;
  }
  // Lost a race to someone creating the same folder: fine when it is a folder now.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(os_error_text(err));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    done += size_t(n);
  }
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return w;
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes,
                                              std::string_view tmp_extension) {
  if (auto r = create_dir_all(target.parent_path()); !r) return r;
  fs::path tmp = temporary_sibling(target, tmp_extension);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error_text());
  // The content reaches the disk before the name points at it: after a power loss the target
  // is the old file or the new one, never an empty one.
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(last_os_error_text());
  if (!written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_os_error_text());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(last_os_error_text());
  // And the rename itself; a folder that cannot be opened or synced only loses that.
  const fs::path parent = target.parent_path();
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, std::string> read_fd(int fd) {
  struct stat st;
  size_t expected = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) expected = size_t(st.st_size - at);
  }
  return read_fd(fd, expected);
}

std::expected<std::string, std::string> read_fd(int fd, size_t expected) {
  std::string out;
  if (auto r = read_fd_into(fd, expected, out); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Reads into buf[got, n) until it is full or the file ends; `got` advances, errno goes to `err`.
size_t fill_from(int fd, char* buf, size_t& got, size_t n, int& err) {
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace

std::expected<bool, std::string> read_fd_head(int fd, size_t limit, std::string& out) {
  size_t got = 0;
  int err = 0;
  out.resize_and_overwrite(limit, [&](char* buf, size_t n) { return fill_from(fd, buf, got, n, err); });
  if (err != 0) return std::unexpected(os_error_text(err));
  if (got < limit) return true;
  char probe;
  ssize_t n;
  do n = ::read(fd, &probe, 1);
  while (n < 0 && errno == EINTR);
  return n == 0;
}

std::expected<void, std::string> read_fd_into(int fd, size_t expected, std::string& out) {
  // Read straight into the result, sized from the expected length (plus one byte, so that the
  // end shows without growing); files that grow or report no size are read on until the end.
  out.clear();
  size_t got = 0;
  int err = 0;
  // The buffer is filled by read(2) directly, never cleared first.
  auto fill = [&](char* buf, size_t n) { return fill_from(fd, buf, got, n, err); };
  size_t capacity = expected + 1;
  if (capacity >= kSpareSmallest && out.capacity() < capacity) {
    // A large file goes into the buffer kept from the last large read when it fits.
    if (std::string spare = take_spare_buffer(capacity); spare.capacity() >= capacity) {
      out = std::move(spare);
      out.clear();
    } else {
      out.reserve(capacity);
      advise_large_pages(out.data(), out.capacity());
    }
  }
  for (;;) {
    out.resize_and_overwrite(capacity, fill);
    if (err != 0) return std::unexpected(os_error_text(err));
    if (got < capacity) break;
    capacity = capacity < 65536 ? 65536 : capacity * 2;
  }
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error_text());
  auto out = read_fd(fd);
  ::close(fd);
  return out;
}

}  // namespace velmora::core
