#pragma once
// Confined file access inside the data folder. Every operation walks the relative path from
// an open handle on the data folder one entry at a time, without letting the kernel follow
// symbolic links: a link met on the way is read and its target walked the same way, so a link
// (dangling or not) can never lead outside the data folder, and the entry that was checked is
// the entry that is used.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vault_storage {

class VaultError {
 public:
  enum class Kind {
    NotConfigured,   // "chat data root not configured"
    EmptyPath,       // "path must not be empty"
    ControlChar,     // "path must not contain control characters"
    NotRelative,     // "path must be relative and must not contain '..'"
    InvalidSegment,  // "invalid path segment"
    EscapesRoot,     // "path escapes data root"
    NotAFile,        // "not a file: <path>"
    TooLarge,        // "file is too large to attach: <path> (limit 64 MiB)"
    TooLargeToRead,  // "file is too large to read: <path> (limit 64 MiB)"
    InvalidUtf8,     // "stream did not contain valid UTF-8"
    Os,              // "<message> (os error N)"
    Other,           // a text passed on unchanged (the settings read's texts)
  };
  VaultError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  static VaultError os(int err);
  Kind kind() const { return kind_; }
  std::string text() const;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using VaultResult = std::expected<T, VaultError>;

// Steps 1-4 of confinement: the lexical checks of a relative path, in their order. A path
// holding a NUL or any other C0 control character is refused right after the empty check:
// the system calls would stop at a NUL and act on a shorter name than the one checked.
VaultResult<void> check_relative_path(std::string_view rel_path);

// The data-folder commands' own work, each after the lexical checks. `root` is the data
// folder as stored.
VaultResult<std::vector<std::string>> list_names(const std::filesystem::path& root, std::string_view rel_dir);
// The largest file read_utf8 reads, as for picks.
inline constexpr uint64_t kMaxReadBytes = 64ull * 1024 * 1024;

// read_utf8 refuses files larger than kMaxReadBytes; write_utf8 writes a temporary sibling and
// renames it over the file (same name, content and permission bits; hard links are not written
// through).
VaultResult<std::optional<std::string>> read_utf8(const std::filesystem::path& root, std::string_view rel_path);
VaultResult<void> write_utf8(const std::filesystem::path& root, std::string_view rel_path, std::string_view content);
VaultResult<void> make_dir(const std::filesystem::path& root, std::string_view rel_dir);
VaultResult<bool> exists(const std::filesystem::path& root, std::string_view rel_path);
VaultResult<bool> is_directory(const std::filesystem::path& root, std::string_view rel_path);

// remove_file deletes the entry named by the path (a link is removed, never what it points to);
// a folder is refused. Answers whether something was removed (false when nothing is there).
VaultResult<bool> remove_file(const std::filesystem::path& root, std::string_view rel_path);
// rename_entry moves the entry named by `from` (file, folder or link, never through the link)
// to `to`, creating the missing folders above `to`. An existing `to` is never replaced.
VaultResult<void> rename_entry(const std::filesystem::path& root, std::string_view from, std::string_view to);

}  // namespace velmora::vault_storage
