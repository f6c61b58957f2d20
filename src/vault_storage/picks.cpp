/*
 * Reads whole files into base64 records for the interface and remembers which paths were dropped.
 * A drop first passes through grant_dropped_paths; a later request is matched against that memory,
 * and only matching paths go on to read_vault_pick. Files from the dialog go to read_vault_pick
 * directly. The memory is one process-wide object guarded by its mutex, which is released before
 * any file is read.
 */
#include "vault_storage/picks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <set>

#include "velmora/core/base64.hpp"
#include "velmora/core/text.hpp"
#include "velmora/core/utf8_lossy.hpp"

namespace velmora::vault_storage {
namespace {

namespace fs = std::filesystem;

// Paths remembered from drops; the oldest are forgotten past this many.
constexpr size_t kMaxDroppedPaths = 4096;

// The set answers lookups and the deque keeps arrival order. Both hold the same strings, so they
// must change together under the mutex. The transparent std::less<> lets a string_view be looked
// up without building a string.
struct DroppedPaths {
  std::mutex mutex;
  std::set<std::string, std::less<>> known;
  std::deque<std::string> order;
};

DroppedPaths& dropped() {
  static DroppedPaths d;
  return d;
}

}  // namespace

nlohmann::ordered_json PickedVaultFile::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["fileName"] = file_name;
  j["bytesBase64"] = bytes_base64;
  if (declared_mime) j["declaredMime"] = *declared_mime;
  return j;
}

std::optional<std::string> declared_mime_for(const fs::path& path) {
  static const std::pair<const char*, const char*> kTable[] = {
      {".pdf", "application/pdf"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".doc", "application/msword"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".md", "text/markdown"},
      {".markdown", "text/markdown"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".csv", "text/csv"},
  };
  // Matches the end of the lower-cased path, so "Report.PDF" is a PDF while "photo.webp.bak" has
  // no type.
  const std::string text = core::ascii_lower(core::to_utf8_lossy(path.native()));
  for (const auto& [suffix, mime] : kTable)
    if (text.ends_with(suffix)) return std::string(mime);
  return std::nullopt;
}

VaultResult<PickedVaultFile> read_vault_pick(const fs::path& path, uint64_t max_bytes) {
  const std::string shown = core::to_utf8_lossy(path.native());
  auto not_a_file = [&] { return std::unexpected(VaultError(VaultError::Kind::NotAFile, shown)); };
  struct stat st{};
  // A missing path, a folder and a pipe all end here with the same error, before anything is
  // opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_a_file();
  // Non-blocking, so that a special file put in its place cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(VaultError::os(errno));
  auto fail = [&](VaultError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // The path may name something else by now, so type and size are taken again from the open
  // descriptor.
  if (::fstat(fd, &st) != 0) return fail(VaultError::os(errno));
  if (!S_ISREG(st.st_mode)) return fail(VaultError(VaultError::Kind::NotAFile, shown));
  const std::string too_large = shown + " (limit " + std::to_string(max_bytes / (1024 * 1024)) + " MiB)";
  // A file of exactly max_bytes still passes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(VaultError(VaultError::Kind::TooLarge, too_large));

  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VaultError::os(errno));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) return fail(VaultError(VaultError::Kind::TooLarge, too_large));
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);

  PickedVaultFile pick;
  std::string name = path.filename().native();
  pick.file_name = (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name)) ? "file" : name;
  pick.bytes_base64 = core::base64_encode(bytes);
  pick.declared_mime = declared_mime_for(path);
  return pick;
}

void grant_dropped_paths(const std::vector<std::string>& paths) {
  auto& d = dropped();
  std::lock_guard lock(d.mutex);
  for (const auto& p : paths) {
    // A path dropped again keeps its old place in the order; it is not made newer.
    if (p.empty() || !d.known.insert(p).second) continue;
    d.order.push_back(p);
    // One path was added, so removing one restores the cap.
    if (d.order.size() > kMaxDroppedPaths) {
      d.known.erase(d.order.front());
      d.order.pop_front();
    }
  }
}

bool is_dropped_path(std::string_view path) {
  auto& d = dropped();
  std::lock_guard lock(d.mutex);
  return d.known.find(path) != d.known.end();
}

std::vector<PickedVaultFile> picks_from_dropped_paths(const std::vector<std::string>& paths) {
  std::vector<PickedVaultFile> picks;
  for (const auto& entry : paths) {
    // Trimming comes before the lookup so that the text checked is the same text that is opened.
    std::string_view trimmed = core::trim_unicode(entry);
    if (trimmed.empty()) continue;
    if (!is_dropped_path(trimmed)) continue;  // never reported in a drop on the window
    auto pick = read_vault_pick(fs::path(std::string(trimmed)));
    if (pick) picks.push_back(std::move(*pick));
  }
  return picks;
}

}  // namespace velmora::vault_storage
