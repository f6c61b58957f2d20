#include "app/run.hpp"

// The release program reads no arguments; `argv` reaches only the test build's hooks.
int main(int argc, char** argv) { velmora::app::run(argc, argv); }
