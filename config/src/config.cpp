#include "velmora/config.hpp"
