#pragma once
// Native file and folder choosers: the desktop portal's FileChooser on the session bus,
// falling back to the zenity program when no portal answers. Each call blocks the calling
// (main) thread until the user closes the dialog; the shell keeps queued page requests
// waiting meanwhile.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::file_chooser {

struct Options {
  std::string title;
  bool multiple = false;
  // Parent window handle for the portal ("x11:<hex xid>" or "wayland:<handle>"), empty when unknown.
  std::string parent_window;
};

// A folder, or std::nullopt when the user cancelled.
std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const Options& options);
// The chosen files; empty when the user cancelled.
std::expected<std::vector<std::filesystem::path>, std::string> pick_files(const Options& options);

// The shell sets the main window's handle once it exists.
void set_parent_window(std::string handle);
const std::string& parent_window();

}  // namespace velmora::platform::file_chooser
