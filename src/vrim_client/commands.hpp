#pragma once
#include "bridge/bridge.hpp"

namespace velmora::vrim_client {

// The four crypto commands: encrypt a request, decrypt a response chunk, free a session, count sessions.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::vrim_client
