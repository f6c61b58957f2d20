#include "lib/run.hpp"

int main() { return velmora_lib::run(); }
