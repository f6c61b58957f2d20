/*
 * Gives the embedded module as a view, not a copy; its length is end symbol minus start.
 */
#include "page_module.hpp"

extern "C" const unsigned char velmora_page_module[];
extern "C" const unsigned char velmora_page_module_end[];

namespace velmora::page {

std::span<const unsigned char> embedded_module() {
  return {velmora_page_module, static_cast<size_t>(velmora_page_module_end - velmora_page_module)};
}

}  // namespace velmora::page
