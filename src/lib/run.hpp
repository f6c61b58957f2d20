#pragma once

namespace velmora_lib {

// Assembles and runs the application; ends the process itself.
int run();

}  // namespace velmora_lib
