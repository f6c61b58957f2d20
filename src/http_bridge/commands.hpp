#pragma once
#include <memory>

#include "bridge/bridge.hpp"
#include "http_bridge/bridge.hpp"

namespace velmora::http_bridge {

// The four HTTP-bridge commands over the given network settings (tests pass their own CA,
// routes and limits; the program uses HttpBridgeConfig::production()).
void register_commands(bridge::CommandTable& table, std::shared_ptr<const HttpBridgeConfig> config);
// The same over the production settings.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::http_bridge
