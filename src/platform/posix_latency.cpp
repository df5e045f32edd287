#include "platform/latency.h"

namespace platform {

// The Linux FTDI driver sets the low latency of its own accord when a port is opened.
latency_reading read_latency_timer(const char* /*port*/) {
    return {};
}

bool latency_timer_is_settable() {
    return false;
}

latency_set_report set_latency_timer(const char* /*port*/, std::uint32_t /*milliseconds*/) {
    latency_set_report report;
    report.outcome = latency_set_outcome::unsupported;
    return report;
}

} // namespace platform
