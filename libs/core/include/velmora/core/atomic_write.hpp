#pragma once
// Whole-file replacement through a temporary sibling and a rename, so that a reader (or a
// crash) never meets a half-written file: the old file stays whole until the rename.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::core {

// The temporary sibling of `target`: its name with the last extension replaced by
// `tmp_extension` ("conversation.md" -> "conversation.md.tmp", "scheduled.json" ->
// "scheduled.md.tmp", "chat_storage.json" with "json.tmp" -> "chat_storage.json.tmp"); a name
// without an extension gets "." + `tmp_extension` appended.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::string_view tmp_extension);

// Creates the parent folder with its missing ancestors (0777 before the umask), writes `bytes`
// to the temporary sibling (created or truncated, 0666 before the umask; interrupted writes are
// retried), syncs it to disk, renames it over `target` and syncs the folder. Failures are the OS
// texts ("Permission denied (os error 13)"); a temporary file left by a failed rename is not
// removed.
std::expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes,
                                              std::string_view tmp_extension = "md.tmp");

// Creates `dir` with its missing ancestors (0777 before the umask); an existing folder is fine.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// Writes `bytes` to `path` (created or truncated, 0666 before the umask), in place.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes all of `bytes` to an open file, again after interruptions; fails with the OS text, or
// "failed to write whole buffer" when the file takes no more.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Reads an open file from its current offset to its end; failures are OS texts.
std::expected<std::string, std::string> read_fd(int fd);
// The same when the remaining length is known already (0: unknown); the file is still read to
// its end whatever its length turns out to be.
std::expected<std::string, std::string> read_fd(int fd, size_t expected);
// The same into `out` (its old content replaced), so that one buffer serves many files.
std::expected<void, std::string> read_fd_into(int fd, size_t expected, std::string& out);
// The start of an open file into `out`: at most `limit` bytes. True when that is all of it.
std::expected<bool, std::string> read_fd_head(int fd, size_t limit, std::string& out);

// Reads the whole file; failures are OS texts.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace velmora::core
