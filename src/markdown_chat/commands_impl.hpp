#pragma once
// Parts of the data-store commands that tests drive directly.
#include "bridge/bridge.hpp"

namespace velmora::markdown_chat {

// `desktop_list_chat_summaries`.
bridge::CommandResult list_chat_summaries(const bridge::AppHandle& app);

}  // namespace velmora::markdown_chat
