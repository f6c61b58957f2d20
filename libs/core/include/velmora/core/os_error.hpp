#pragma once
#include <string>
#include <system_error>

namespace velmora::core {

// The operating system's text for errno `err`: "<message> (os error N)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);
// Same for the current errno.
std::string last_os_error_text();

}  // namespace velmora::core
