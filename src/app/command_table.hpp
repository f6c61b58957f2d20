#pragma once
#include "bridge/bridge.hpp"

namespace velmora::app {

// Every command of the program, each module adding its own.
bridge::CommandTable build_command_table();

}  // namespace velmora::app
