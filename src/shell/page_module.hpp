#pragma once
// The page extension the program carries (src/page_extension), written out for WebKit: into a
// folder of the user's alone named by the module's hash, checked after writing. WebKit is given
// that folder and no other, so the web process runs this build's extension or none. No GTK or
// WebKit type.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::shell {

inline constexpr std::string_view kPageModuleName = "libvelmora-page.so";

// The identity of a build's page extension: the SHA-256 of its module's bytes (64 hex digits).
// The extension works it out from its own file and both sides compare it at the first document.
std::string page_module_identity(std::span<const unsigned char> module);

// A place for the module: a folder that must already be the user's (`root`; with `root_private`
// it may not be open to anyone else either), and the folders under it that are made (or found)
// the user's alone, the last of them the build's own.
struct PageModulePlace {
  std::filesystem::path root;
  bool root_private = false;
  std::vector<std::filesystem::path> folders;
};

// The places tried, in order: the runtime folder (`runtime_dir`, from $XDG_RUNTIME_DIR; none
// when empty), <runtime>/<identifier>/page-<identity>; then the cache folder,
// <cache>/<identifier>/page-extensions/page-<identity>.
std::vector<PageModulePlace> page_module_places(std::string_view identifier, std::string_view identity,
                                                std::string_view runtime_dir, const std::filesystem::path& cache_dir);

// Writes the module into the place's last folder (kept as it is when it already holds exactly
// these bytes), checks what it wrote by reading it back, and answers that folder; or why not.
std::expected<std::filesystem::path, std::string> place_page_module(std::span<const unsigned char> module,
                                                                     const PageModulePlace& place);

}  // namespace velmora::shell
