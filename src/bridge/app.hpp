#pragma once
// The application handle handed to commands: identity and the application's folders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::bridge {

struct AppHandle {
  std::string identifier;
  std::string product_name;
  std::string version;
  // Unset when the folder cannot be named (no HOME and no XDG variable).
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;

  // Folders as the desktop names them: $XDG_CONFIG_HOME or ~/.config, $XDG_DATA_HOME or
  // ~/.local/share, each joined with the identifier; resources beside the executable.
  static AppHandle from_environment(std::string identifier, std::string product_name, std::string version);

  // Each fails with "unknown path" when the folder cannot be named.
  std::expected<std::filesystem::path, std::string> app_config_dir() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> app_resource_dir() const;
};

}  // namespace velmora::bridge
