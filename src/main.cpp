#include "lib/run.hpp"

// The release program reads no arguments; `argv` reaches only the test build's hooks.
int main(int argc, char** argv) { velmora_lib::run(argc, argv); }
