/*
 * Prints one notice to stderr and returns 0 as success.
 */
#include <cstdio>

#include "lib/run.hpp"

namespace velmora_lib {
int run() {
  std::fputs("Velmora shell is being assembled\n", stderr);
  return 0;
}
}  // namespace velmora_lib
