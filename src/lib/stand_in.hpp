#pragma once
#include "lib/bridge.hpp"

namespace velmora {

// Registers a command whose module has not landed yet: it answers with a clear text.
inline void add_stand_in(CommandTable& table, const std::string& name, CommandMode mode) {
  table.add(name, mode, [name](Call&) -> CommandResult {
    return std::unexpected(name + " is not available yet in this build");
  });
}

}  // namespace velmora
