/*
 * Replaces a file by filling a temporary one beside it and renaming that over the old name, so a
 * reader of the path finds either the whole old file or the whole new one. It also remembers the
 * path of the process's own executable.
 */
#include "updater/install.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velmora/core/atomic_write.hpp"
#include "velmora/core/os_error.hpp"

namespace velmora::updater {

namespace {

std::string failure(std::string_view what, int err) {
  return "The update could not be installed (" + std::string(what) + ": " + core::os_error_text(err) + ").";
}

}  // namespace

std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view bytes) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(failure("program file", errno));
  const std::filesystem::path dir = program.parent_path();
  // rename works only within one filesystem, hence a temporary name in the same folder.
  std::string name = (dir / ("." + program.filename().string() + ".update-XXXXXX")).string();
  std::vector<char> tmpl(name.begin(), name.end());
  tmpl.push_back('\0');
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(failure("temporary file", errno));
  const std::string tmp(tmpl.data());
  auto fail = [&](std::string_view what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(failure(what, err));
  };
  if (auto w = core::write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected("The update could not be installed (" + w.error() + ").");
  }
  // mkstemp creates the file with mode 0600; without this the new program could not be executed.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("permissions", errno);
  // The data must reach the disk before the rename, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(failure("close", errno));
  }
  if (::rename(tmp.c_str(), program.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(failure("rename", err));
  }
  // This makes the rename itself durable. A failure is ignored because the new program is already
  // in place.
  if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

const std::filesystem::path& running_program() {
  // The link is read once, on the first call, so that call must come before a replacement. An
  // unreadable link gives an empty path.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

}  // namespace velmora::updater
