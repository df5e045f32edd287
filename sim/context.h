// What the parts of the simulated board share during one session: the line, the options, the
// pinpoint faults and the session's record, which each part fills in turn.
#pragma once

#include "faults.h"
#include "line.h"
#include "session.h"

#include <cstdint>

namespace sim {

struct board_context {
    line& wire;
    const board_options& options;
    fault_plan& faults;
    session_record& record;

    // Sends one control byte of the loader's exchange, unless a pinpoint fault loses or damages
    // it on the way. occurrence: see fault_plan::apply.
    void send(control_byte what, std::uint8_t byte, std::uint64_t occurrence = 0);
    // A control byte from the tool as it reaches the board: the byte, another byte, or -1 when
    // a pinpoint fault lost it on the way.
    int arrive(control_byte what, std::uint8_t byte, std::uint64_t occurrence = 0);

    // Vanishes when the board has come to the chosen point (see vanish_point).
    void vanish_at(vanish_phase where, std::uint64_t count) {
        if (options.vanish.reached(where, count)) {
            wire.vanish();
        }
    }
};

} // namespace sim
