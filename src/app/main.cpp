#include <malloc.h>

#include "app/run.hpp"
#include "velmora/core/time_slice.hpp"
#include "velmora/core/web_process_env.hpp"

// The release program reads no arguments; `argv` reaches only the test build's hooks.
int main(int argc, char** argv) {
  // A long chat's messages go to the page as one text of many megabytes. Left to itself the C
  // library raises its threshold for mapping large blocks to the largest block freed so far, so
  // the next texts of that size come from the heap and stay there once freed; a fixed threshold
  // gives them back to the system as soon as they are freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // The page's script engine sizing, for the web process that WebKit starts with this
  // environment; the programs the app starts are given the environment without it.
  velmora::core::set_web_process_env();
  // Before any thread starts: every thread of the program inherits it.
  velmora::core::request_short_time_slice();
  velmora::app::run(argc, argv);
}
