// The run's open of the -c port: the port, or the system's reason and a hint on the console.
#pragma once

#include "platform/platform.h"
#include "serial/console.h"

#include <memory>

namespace run {

// Opens the port exclusively; where it cannot, says why ("Cannot open ...", then what to do about
// it) and gives none.
std::unique_ptr<platform::serial_port> open_port(platform::host& host, serial::console& out,
                                                 const char* name);

} // namespace run
