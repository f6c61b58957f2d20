#pragma once
#include "bridge/bridge.hpp"

namespace velmora::markdown_chat {

// The chat store commands: chats, messages, categories and per-chat settings.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::markdown_chat
