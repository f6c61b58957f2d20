#pragma once
// Parts of the data-store commands that tests drive directly.
#include <optional>
#include <string>

#include "bridge/bridge.hpp"

namespace velmora::markdown_chat {

// `desktop_list_chat_summaries`; `known` is its optional argument `listToken`.
bridge::CommandResult list_chat_summaries(const bridge::AppHandle& app,
                                          const std::optional<std::string>& known = std::nullopt);

}  // namespace velmora::markdown_chat
