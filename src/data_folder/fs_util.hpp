#pragma once
// Small file-system steps with the OS error texts the data-store commands return.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::data_folder::fsx {

// Metadata, following links; false when it cannot be read.
bool stat_path(const std::filesystem::path& p, struct stat* st);
bool exists(const std::filesystem::path& p);
bool is_dir(const std::filesystem::path& p);
bool is_file(const std::filesystem::path& p);

// The canonical form (links resolved), or the OS text.
std::expected<std::filesystem::path, std::string> canonical(const std::filesystem::path& p);

enum class EntryKind { File, Dir, Link, Other };
// Calls `fn(name, kind)` for each entry in the order the OS lists them (kind taken without
// following links). Listing failures are OS texts; `fn` returning false stops the listing.
std::expected<void, std::string> list_dir(const std::filesystem::path& dir,
                                          const std::function<bool(const std::string&, EntryKind)>& fn);

// Copies a regular file's bytes and permission bits, replacing `to`.
std::expected<void, std::string> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a folder and everything in it.
std::expected<void, std::string> remove_dir_all(const std::filesystem::path& dir);

// Renames; OS text on failure.
std::expected<void, std::string> rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmora::data_folder::fsx
