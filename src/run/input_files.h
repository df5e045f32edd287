// The files a run sends: the loader program, read whole before it goes to the board.
#pragma once

#include "serial/console.h"

#include <cstdint>
#include <vector>

namespace run {

// Reads the loader file whole into program. On a file that cannot be opened or read: the
// system's message, a key wait after a failed open, and false.
bool read_loader(serial::console& out, const char* path, std::vector<std::uint8_t>& program);

} // namespace run
