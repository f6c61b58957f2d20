#pragma once
#include "bridge/bridge.hpp"

namespace velmora::platform {

// The two passkey ceremonies, which this platform does not offer.
void register_passkey_commands(bridge::CommandTable& table);

}  // namespace velmora::platform
