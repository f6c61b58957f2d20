#pragma once
// Files the user picked in the file dialog or dropped on the window, read whole for the
// interface. Dropped paths are served only when the shell itself reported them in a drop, so a
// page script cannot read arbitrary files by naming them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vault_storage/vault.hpp"

namespace velmora::vault_storage {

// Largest file a pick may hold (64 MiB): it is read whole and sent as base64 text.
inline constexpr uint64_t kMaxPickBytes = 64ull * 1024 * 1024;

struct PickedVaultFile {
  std::string file_name;                     // `fileName`
  std::string bytes_base64;                  // `bytesBase64`
  std::optional<std::string> declared_mime;  // `declaredMime`, left out when unknown
  nlohmann::ordered_json to_json() const;
};

// The content type for a path's suffix, or std::nullopt.
std::optional<std::string> declared_mime_for(const std::filesystem::path& path);

// Reads one picked or dropped file.
VaultResult<PickedVaultFile> read_vault_pick(const std::filesystem::path& path, uint64_t max_bytes = kMaxPickBytes);

// The shell calls this with the paths of every drop on the main window, exactly as it reports
// them to the page.
void grant_dropped_paths(const std::vector<std::string>& paths);
// True when `path` was reported in a drop.
bool is_dropped_path(std::string_view path);

// `desktop_vault_picks_from_paths`: the readable, dropped files among `paths`, in order.
std::vector<PickedVaultFile> picks_from_dropped_paths(const std::vector<std::string>& paths);

}  // namespace velmora::vault_storage
