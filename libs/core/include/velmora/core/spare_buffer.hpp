#pragma once
// One large buffer kept two seconds after use, for the next large read. Reading a long chat again
// soon (its list read once more, another piece of it) then fills memory written before, not
// pages the system must first clear and map in (17 MB: about 25 ms fresh on the build machine,
// 7 ms again). Only buffers of 4 MiB to 128 MiB are kept, one at a time, and it is freed once
// unused for `kSpareKept`: the memory of an open chat is what it was a moment later.
#include <chrono>
#include <cstddef>
#include <string>

namespace velmora::core {

inline constexpr size_t kSpareSmallest = size_t{4} << 20;
inline constexpr size_t kSpareLargest = size_t{128} << 20;
inline constexpr std::chrono::milliseconds kSpareKept{2000};

// The kept buffer when it holds at least `at_least` bytes (its content is left as it was), else
// an empty string.
std::string take_spare_buffer(size_t at_least);
// Keeps `buffer`'s memory for the next take (replacing the one kept); a buffer outside the kept
// sizes is left to its owner. Freed after `kept` unless taken.
void keep_spare_buffer(std::string&& buffer, std::chrono::milliseconds kept = kSpareKept);
// Whether a buffer is kept now (for tests).
bool spare_buffer_kept();

}  // namespace velmora::core
