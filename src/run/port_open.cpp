#include "run/port_open.h"

#include "ports/hints.h"

#include <string>

namespace run {

std::unique_ptr<platform::serial_port> open_port(platform::host& host, serial::console& out,
                                                 const char* name) {
    platform::open_report report = host.open_port(name);
    if (!report.port) {
        const std::string text = ports::open_failure_text(name, report);
        out.write(text.data(), text.size());
    }
    return std::move(report.port);
}

} // namespace run
