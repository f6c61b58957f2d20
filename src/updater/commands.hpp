#pragma once
#include <functional>

#include "bridge/bridge.hpp"
#include "updater/service.hpp"

namespace velmora::updater {

// The shell's self-update commands, "plugin:updater|check", "download", "download_and_install"
// and "install", with "plugin:resources|close" for the update records they hand out. `settings`
// is asked on every call.
void register_commands(bridge::CommandTable& table, std::function<UpdaterSettings()> settings);
// The same with the build's settings (the application configuration's feed address and key, and
// the running program's file; the test build's profile may replace the address and key).
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::updater
