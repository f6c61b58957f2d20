/*
 * Fills a buffer with kernel randomness or ends the process, so callers have no error to check.
 */
#include "velmora/vrim_crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace velmora::vrim_crypto {

void os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the operating system's random source failed\n", stderr);
      std::abort();
    }
    // A call may return fewer bytes than requested; the loop asks for the rest.
    done += static_cast<size_t>(n);
  }
}

}  // namespace velmora::vrim_crypto
