#pragma once
#include "bridge/bridge.hpp"

namespace velmora::vault_storage {

// The vault commands: confined files in the data folder, picked and dropped files.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::vault_storage
