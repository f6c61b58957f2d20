/*
 * Works out the program's config, data and resource folders from the environment and the
 * executable's place, and keeps them in an AppHandle. A folder that cannot be named stays
 * std::nullopt, and its accessor later turns that into an error text. Nothing here creates a
 * folder.
 */
#include "bridge/app.hpp"

#include <unistd.h>

#include <cstdlib>

namespace velmora::bridge {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  // A relative value counts as unset, as the XDG base directory rules ask, so xdg() goes on to its
  // fallback.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> xdg(const char* var, const char* home_rel) {
  if (auto p = env_path(var)) return p;
  // With XDG_DATA_HOME unset and HOME=/home/u this gives /home/u/.local/share.
  if (auto home = env_path("HOME")) return *home / home_rel;
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> named(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::unexpected("unknown path");
  return *p;
}

}  // namespace

AppHandle AppHandle::from_environment(std::string identifier, std::string product_name, std::string version) {
  AppHandle app;
  app.identifier = std::move(identifier);
  app.product_name = std::move(product_name);
  app.version = std::move(version);
  // Uses app.identifier because the parameter has already been moved from.
  if (auto base = xdg("XDG_CONFIG_HOME", ".config")) app.config_dir = *base / app.identifier;
  if (auto base = xdg("XDG_DATA_HOME", ".local/share")) app.data_dir = *base / app.identifier;
  if (auto dir = executable_dir()) {
    // An installed program keeps its resources in <prefix>/share/velmora; a build tree keeps
    // them beside the executable.
    std::error_code ec;
    // For an executable in /usr/bin this is /usr/share/velmora; an error while testing it counts
    // as not there and selects /usr/bin.
    auto installed = dir->parent_path() / "share" / "velmora";
    app.resource_dir = std::filesystem::is_directory(installed, ec) ? installed : *dir;
  }
  return app;
}

std::expected<std::filesystem::path, std::string> AppHandle::app_config_dir() const { return named(config_dir); }
std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const { return named(data_dir); }
std::expected<std::filesystem::path, std::string> AppHandle::app_resource_dir() const { return named(resource_dir); }

}  // namespace velmora::bridge
