#pragma once
#include "bridge/bridge.hpp"

namespace velmora::auth_secure {

// The token store commands: get, set and clear the access and refresh tokens.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::auth_secure
