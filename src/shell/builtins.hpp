#pragma once
#include "shell/shell_internal.hpp"

namespace velmora::shell {

// Answers a call of one of the shell's built-in commands ("plugin:<group>|<command>") after
// checking it against the resolved permission table.
bridge::CommandResult handle_builtin(ShellState& s, const std::string& wire_name, const bridge::Call::Args& args);

// Text of a refused built-in command.
std::string builtin_refused_text(const std::string& wire_name);

}  // namespace velmora::shell
