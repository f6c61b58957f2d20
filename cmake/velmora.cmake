# Shared build helpers.

set(VELMORA_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# At -O3 GCC 12 reports inlined standard-library code: std::string copies as overlapping memcpy
# calls (-Wrestrict, GCC bug 105329) and std::variant members as maybe uninitialized. Those two
# stay errors in the test and sanitizer builds (-O2, -O0), which compile the same code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMORA_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

# velmora_library(<name> [DEPS <targets>...])
# A library under libs/<name>: include/ is public, src/*.cpp are its sources,
# tests/*.cpp (when present) become one GoogleTest executable test_<name>.
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target "${name}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${srcs})
  add_library(velmora::${target} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  velmora_tests(${target} ${CMAKE_CURRENT_SOURCE_DIR}/tests ${target} ${ARG_TEST_DEPS})
endfunction()

# velmora_tests(<name> <dir> <deps>...): one test binary test_<name> from <dir>/*.cpp.
function(velmora_tests name dir)
  if(NOT VELMORA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT tsrcs)
    return()
  endif()
  add_executable(test_${name} ${tsrcs})
  target_compile_options(test_${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/libs)
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Suites named "...Child" are the second process of another test (a restarted program, a
  # program without a session bus): only their parent test runs them.
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Child.*" PROPERTIES LABELS unit)
endfunction()
