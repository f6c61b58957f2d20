#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "bridge/bridge.hpp"
#include "platform/file_chooser.hpp"

namespace velmora::data_folder {

// The data-folder commands: read, ensure, set and pick the data folder, and append a line to
// the diagnostics log.
void register_commands(bridge::CommandTable& table);

using FolderPicker = std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
    const platform::file_chooser::Options&)>;

// `desktop_pick_chat_root` with the dialog given: the chosen path (invalid UTF-8 replaced),
// or null when the user cancels or the dialog fails.
bridge::Json pick_chat_root_with(const FolderPicker& pick);

}  // namespace velmora::data_folder
