#pragma once

namespace velmora::app {

// Assembles and runs the application; never returns (the shell ends the process).
[[noreturn]] int run(int argc, char** argv);

}  // namespace velmora::app
