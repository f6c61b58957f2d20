#pragma once
// The extension's module as the program carries it (page_module.cpp, linked into the program
// only): the program writes these bytes to a private folder of the user and points WebKit there.
#include <cstddef>
#include <span>

namespace velmora::page {

std::span<const unsigned char> embedded_module();

}  // namespace velmora::page
