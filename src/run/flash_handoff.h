// The flash hand-off: after the "g" command the loader says whether it is ready, and a ready
// loader gets the data file through the image transfer.
#pragma once

#include "flash/image_transfer.h"
#include "serial/link.h"

namespace run {

// What the loader answered when it started.
enum class handoff_outcome {
    none,     // nothing before the run was interrupted or the port went away
    silent,   // nothing for the whole silence limit
    ready,    // ACK: the transfer ran
    declined, // NAK: nothing was sent
};

struct handoff_report {
    handoff_outcome outcome = handoff_outcome::none;
    flash::transfer_report transfer;
};

// Waits for the loader's ready byte and, when it is ready, streams the planned images to it.
// silence_limit_s: the longest silence of the loader in a wait that only it ends (0: no limit).
handoff_report run_flash_phase(serial::link& line, const flash::transfer_plan& plan,
                               std::uint32_t silence_limit_s);

} // namespace run
