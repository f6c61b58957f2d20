/*
 * Holds one parent window handle for the whole process: set_parent_window replaces it and
 * parent_window reads it.
 */
#include "lib/file_chooser.hpp"

namespace velmora::file_chooser {
namespace {
// Built on first use and empty until set. parent_window returns a reference to it, so a later set
// shows through.
std::string& parent_handle() {
  static std::string handle;
  return handle;
}
}  // namespace

void set_parent_window(std::string handle) { parent_handle() = std::move(handle); }
const std::string& parent_window() { return parent_handle(); }

std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const Options&) {
  return std::unexpected(std::string("file chooser not available yet"));
}

std::expected<std::vector<std::filesystem::path>, std::string> pick_files(const Options&) {
  return std::unexpected(std::string("file chooser not available yet"));
}

}  // namespace velmora::file_chooser
