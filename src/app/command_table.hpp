#pragma once
#include "bridge/bridge.hpp"

namespace velmora::app {

// Every command of the program, each module adding its own.
bridge::CommandTable build_command_table();

// At the program's end: waits, a few seconds at most, until the chat store's commands that were
// sent before the window closed have finished their writes.
void finish_store_writes();

}  // namespace velmora::app
