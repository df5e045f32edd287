/*
 * Passes each control byte of the loader's exchange through the session's fault plan, counting
 * every hit in the session record and tracing it as lost or damaged, in or out.
 */
#include "context.h"

#include <cstdio>
#include <string>

namespace sim {

namespace {

std::string fault_text(const char* way, control_byte what, std::uint8_t byte, int now) {
    char text[96];
    // A negative value means the fault dropped the byte; otherwise the trace shows old>new.
    if (now < 0) {
        std::snprintf(text, sizeof text, "lost %s %02x (%s)", way, byte, name_of(what));
    } else {
        std::snprintf(text, sizeof text, "damaged %s %02x>%02x (%s)", way, byte, now,
                      name_of(what));
    }
    return text;
}

} // namespace

void board_context::send(control_byte what, std::uint8_t byte, std::uint64_t occurrence) {
    bool hit = false;
    const int now = faults.apply(what, byte, occurrence, hit);
    if (hit) {
        ++record.faults;
        wire.trace_event(fault_text("out", what, byte, now));
    }
    // A lost byte is never written; a damaged one goes out with its replaced value.
    if (now >= 0) {
        const auto out = static_cast<std::uint8_t>(now);
        wire.put(&out, 1);
    }
}

int board_context::arrive(control_byte what, std::uint8_t byte, std::uint64_t occurrence) {
    bool hit = false;
    const int now = faults.apply(what, byte, occurrence, hit);
    if (hit) {
        ++record.faults;
        wire.trace_event(fault_text("in", what, byte, now));
    }
    return now;
}

} // namespace sim
