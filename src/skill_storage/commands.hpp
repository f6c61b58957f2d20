#pragma once
#include "bridge/bridge.hpp"

namespace velmora::skill_storage {

// The skill commands: drafts and published skills in the data folder.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::skill_storage
