#pragma once
// Parts of the data-store commands that tests drive directly.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/bridge.hpp"
#include "lib/file_chooser.hpp"

namespace velmora::markdown_chat {

using FolderPicker = std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
    const file_chooser::Options&)>;

// `desktop_pick_chat_root` with the dialog given: the chosen path (invalid UTF-8 replaced),
// or null when the user cancels or the dialog fails.
Json pick_chat_root_with(const FolderPicker& pick);

}  // namespace velmora::markdown_chat

namespace velmora::markdown_chat {
// `desktop_list_chat_summaries`.
CommandResult list_chat_summaries(const AppHandle& app);
}  // namespace velmora::markdown_chat
