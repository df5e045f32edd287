// The tool's main flow: the fixed dialogue with the board's boot monitor from power-up to a
// running loader, the flash phase, and the return to 9600 baud.
#pragma once

#include "platform/platform.h"

namespace run {

// The whole run against the host's port and console; returns the exit code (record/exit_codes.h),
// as the table of endings (run/endings.h) gives it.
int run_main(int argc, char** argv, platform::host& host);

} // namespace run
