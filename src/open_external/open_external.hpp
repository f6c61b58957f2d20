#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"

namespace velmora::open_external {

// Shows an http(s) address in the default browser by running `open <url>` (no shell).
// `program` is the opener to run; the command passes "open".
std::expected<void, std::string> open_http_url(std::string_view url, const char* program = "open");

// `desktop_open_external_http_url`.
void register_commands(bridge::CommandTable& table);

}  // namespace velmora::open_external
