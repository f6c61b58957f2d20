#pragma once
// The data folder: the settings file `chat_storage.json` that names it, activation (validate,
// lay out, remember), copying data from a previous folder, and the chats folder rule.
//
// Other data-folder modules (skill files, confined file access) find the data folder with
// `configured_data_root` and lay out the skill folders with `ensure_skill_layout`.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/app.hpp"

namespace velmora::data_folder {

using bridge::AppHandle;

inline constexpr std::string_view kNotConfigured = "chat data folder is not configured";

struct StorageConfig {
  std::string chat_data_root;  // `chatDataRoot`
};

// `chat_storage.json` in the application configuration folder, creating that folder first.
std::expected<std::filesystem::path, std::string> config_path(const AppHandle& app);

// The settings record read from text: null gives no setting. Failures are the reader's
// positioned messages ("missing field `chatDataRoot` at line 1 column 2", ...).
std::expected<std::optional<StorageConfig>, std::string> parse_storage_config(std::string_view text);

// The settings file's text as written: three lines, no final line feed.
std::string render_storage_config(const StorageConfig& config);

// No file (its metadata cannot be read) gives no setting; an unreadable or malformed file
// gives the OS or reader text.
std::expected<std::optional<StorageConfig>, std::string> read_config(const AppHandle& app);

// Replaces the settings file through `chat_storage.json.tmp`.
std::expected<void, std::string> write_config(const AppHandle& app, const StorageConfig& config);

// The stored data folder as it stands in the settings file (not tested for existence), or
// std::nullopt when no folder is set. Errors: the settings file's read or parse text.
std::expected<std::optional<std::filesystem::path>, std::string> configured_data_root(const AppHandle& app);

// Same, failing with "chat data folder is not configured" when none is set.
std::expected<std::filesystem::path, std::string> require_data_root(const AppHandle& app);

// The chats folder of a data folder: `chats` when it is a folder, else `conversations`.
std::filesystem::path chats_dir(const std::filesystem::path& data_root);

// Creates `skills/drafts` and `skills/published` (with missing ancestors) and writes the data
// folder's README.txt when it has none. Errors are OS texts.
std::expected<void, std::string> ensure_skill_layout(const std::filesystem::path& data_root);

// The two README texts.
std::string data_root_readme();
std::string chats_readme(std::string_view chats_folder_name);

// Makes `path` the data folder: validates it (creating it when `may_create`), copies data from
// `previous` when that is another existing folder, lays it out and writes the settings file.
// Returns the canonical path as stored.
std::expected<std::string, std::string> activate_chat_root(const AppHandle& app, const std::filesystem::path& path,
                                                           bool may_create,
                                                           const std::optional<std::filesystem::path>& previous);

// How `desktop_set_chat_root` runs its change (`change`): by default at once. The chat store's
// order puts it after every chat command sent before it and before those sent after it (wired
// where the command table is built), so that no write lands in the old folder after a move.
using FolderChange = std::function<std::expected<std::string, std::string>()>;
using FolderChangeOrder = std::function<std::expected<std::string, std::string>(const FolderChange& change)>;
void set_folder_change_order(FolderChangeOrder order);
std::expected<std::string, std::string> change_folder_in_order(const FolderChange& change);

// `desktop_ensure_chat_root`: the stored folder when it is a folder, else `Velmora` in $HOME.
std::expected<std::string, std::string> ensure_chat_root(const AppHandle& app);

// Copies `chats`, `conversations`, `skills` and README.txt from `old_root` into `new_root`.
std::expected<void, std::string> migrate_chat_data_between_roots(const std::filesystem::path& old_root,
                                                                 const std::filesystem::path& new_root);

// Regular files and folders, recursively, replacing files of the same name; links skipped.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// Equal component by component, or the same file once both are made canonical.
bool paths_equal_or_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Equal component by component ("/a//b/" equals "/a/b").
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends `line` and a line feed to `velmora-diagnostics.log` in the configuration folder.
std::expected<void, std::string> append_diagnostics_line(const AppHandle& app, std::string_view line);

}  // namespace velmora::data_folder
