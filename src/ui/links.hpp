// The window's links to the rest of the program: the records and operations
// of other modules that the window's state and screens name.
#pragma once

#include "api/location.hpp"
#include "base/byte_count.hpp"
#include "tunnel/pump.hpp"
