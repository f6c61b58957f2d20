# cmake -DIN=<32x32 RGBA file> -DOUT=<file.cpp> -P window_icon.cmake
# Writes the window icon's 4,096 bytes as the array the configuration hands to the shell.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
if(NOT len EQUAL 8192)
  message(FATAL_ERROR "${IN}: expected 4096 bytes of 32x32 RGBA, found ${len} hex digits")
endif()
# One row of the image (32 pixels, 128 bytes) per line.
set(bytes "")
foreach(row RANGE 0 31)
  math(EXPR at "${row} * 256")
  string(SUBSTRING "${hex}" ${at} 256 line)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
  string(APPEND bytes "  ${line}\n")
endforeach()
file(WRITE ${OUT}.tmp
  "// Drawn at build time from web/public/velmora-logo.svg (cmake/images.cmake).\n"
  "#include <array>\n#include <cstdint>\n\n"
  "namespace velmora::config {\n"
  "extern const std::array<uint8_t, 32 * 32 * 4> kWindowIcon;\n"
  "const std::array<uint8_t, 32 * 32 * 4> kWindowIcon = {\n${bytes}};\n"
  "}  // namespace velmora::config\n")
file(RENAME ${OUT}.tmp ${OUT})
