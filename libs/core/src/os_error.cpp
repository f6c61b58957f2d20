/*
 * Formats system errors as the message followed by the number, such as "No such file or directory
 * (os error 2)" for ENOENT on Linux.
 */
#include "velmora/core/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora::core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // Values of other categories aren't errno numbers, so those use their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace velmora::core
