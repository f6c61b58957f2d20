#pragma once
#include <string>

namespace velmora::core {

// A random version-4 UUID in lower-case hyphenated form, from the OS random source.
std::string uuid_v4();

}  // namespace velmora::core
