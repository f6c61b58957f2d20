# Writes the built-in copy of the public web roots as a C++ source.
# Inputs: ROOTS_DIR (a folder of one-certificate PEM files, Debian's Mozilla set) or, when it
# does not exist, ROOTS_BUNDLE (one PEM bundle); OUT (the source to write).
if(ROOTS_DIR AND IS_DIRECTORY "${ROOTS_DIR}")
  file(GLOB files "${ROOTS_DIR}/*.crt")
  list(SORT files)
elseif(ROOTS_BUNDLE AND EXISTS "${ROOTS_BUNDLE}")
  set(files "${ROOTS_BUNDLE}")
else()
  message(FATAL_ERROR "no web roots found: install the ca-certificates package")
endif()

set(pem "")
set(count 0)
foreach(f IN LISTS files)
  file(READ "${f}" text)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\r\n]+-----END CERTIFICATE-----" blocks "${text}")
  foreach(block IN LISTS blocks)
    string(REPLACE "\r" "" block "${block}")
    string(APPEND pem "${block}\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count LESS 50)
  message(FATAL_ERROR "only ${count} web roots found; the ca-certificates package looks incomplete")
endif()

file(WRITE "${OUT}.tmp" "// Generated at build time from Debian's Mozilla CA set. Do not edit.\n"
  "#include \"velmora/core/web_roots.hpp\"\n\n"
  "namespace velmora::core {\n\n"
  "namespace {\n"
  "constexpr char kPem[] = R\"PEM(${pem})PEM\";\n"
  "}  // namespace\n\n"
  "std::string_view web_roots_pem() { return {kPem, sizeof(kPem) - 1}; }\n"
  "size_t web_roots_count() { return ${count}; }\n\n"
  "}  // namespace velmora::core\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
