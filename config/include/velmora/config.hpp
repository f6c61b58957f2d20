#pragma once
// The application configuration record, fixed at build time.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/version.hpp"

namespace velmora::config {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kIdentifier = "app.velmora.desktop";
// The custom scheme and origin the interface is served from.
inline constexpr std::string_view kScheme = "velmora";
inline constexpr std::string_view kOrigin = "velmora://localhost";

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, center = false, fullscreen = false, maximized = false;
  bool always_on_top = false, skip_taskbar = false, drag_drop_enabled = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct PackageInfo {
  std::string name, version, authors, description, crate_name;
  int major = 0, minor = 0, patch = 0;
};

struct PermissionManifest {
  std::string group;                    // "core:window", "shell", ...
  std::vector<std::string> commands;    // command names
  std::vector<std::string> permissions; // "allow-x" and "deny-x" for each command
  std::vector<std::string> default_set; // permission names of the group's default set
};

struct Capability {
  std::string identifier, description;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

struct Grant {
  bool local = true;
  std::string window_pattern;  // "main"
};

struct AppConfig {
  std::string product_name, version, identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // directives separated by "; "
  UpdaterConfig updater;
  PackageInfo package;
  std::vector<std::string> icons;
  Capability capability;
  std::vector<std::string> core_default;
  std::vector<PermissionManifest> manifests;
  // "plugin:<group>|<command>" -> grants, in lexical order of the wire names.
  std::map<std::string, std::vector<Grant>> allowed_commands;
  std::map<std::string, std::vector<Grant>> denied_commands;
  std::array<uint8_t, 32 * 32 * 4> default_window_icon{};

  // Whether the built-in command (wire name) may be called from `window_label` of the local interface.
  bool allows(std::string_view wire_name, std::string_view window_label) const;
  size_t permission_count() const;
};

// The configuration routine: builds the record from the embedded configuration.
std::expected<AppConfig, std::string> build_app_config();

}  // namespace velmora::config
