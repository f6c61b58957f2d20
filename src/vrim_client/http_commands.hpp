#pragma once
#include <memory>

#include "lib/bridge.hpp"
#include "vrim_client/http/bridge.hpp"

namespace velmora {

// The four HTTP-bridge commands over the given network settings (tests pass their own CA,
// routes and limits; the program uses HttpBridgeConfig::production()).
void register_vrim_http_commands(CommandTable& table, std::shared_ptr<const vrim_http::HttpBridgeConfig> config);

}  // namespace velmora
