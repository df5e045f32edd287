/*
 * Opens the serial port through the host and, when that fails, writes the explanation from
 * ports::open_failure_text to the console. It builds a hint about the adapter's latency timer and
 * sets that timer, turning each outcome of the setting into a console message and an exit code.
 * The hint and the setter are independent: neither calls the other.
 */
#include "run/port_open.h"

#include "platform/latency.h"
#include "ports/hints.h"
#include "record/exit_codes.h"

#include <string>

namespace run {

std::unique_ptr<platform::serial_port> open_port(platform::host& host, serial::console& out,
                                                 const char* name) {
    platform::open_report report = host.open_port(name);
    // An empty port in the report means failure. The explanation is written here, but the empty
    // pointer is still returned, so the caller must check it.
    if (!report.port) {
        const std::string text = ports::open_failure_text(name, report);
        out.write(text.data(), text.size());
    }
    return std::move(report.port);
}

std::string latency_hint(const char* port, std::uint32_t milliseconds, const std::string& key) {
    // A timer at or below quick_latency_ms needs no advice. The empty string is the "no hint"
    // answer.
    if (milliseconds <= quick_latency_ms) {
        return "";
    }
    const std::string name = port;
    return name + ": the FTDI adapter holds received bytes for " + std::to_string(milliseconds) +
           " ms (its latency timer);\nthe flash may take up to 2.5 times as long as at 1 ms. "
           "To set 1 ms, set the\nregistry value " +
           platform::latency_value_name + " (REG_DWORD) to 1 under the key\n" + key +
           "\n(vantrel --set-latency -c " + name +
           " does it from an administrator prompt),\nthen unplug the adapter and plug it in "
           "again.\n";
}

int set_port_latency(serial::console& out, const char* port) {
    const platform::latency_set_report report = platform::set_latency_timer(port, set_latency_ms);
    // Only the set outcome returns exit_success. Every refusal or failure ends in exit_no_board.
    switch (report.outcome) {
    case platform::latency_set_outcome::set:
        out.print("The latency timer of %s is set to %u ms:\n%s\\%s\nUnplug the adapter and plug "
                  "it in again: the driver takes the value then.\n",
                  port, static_cast<unsigned>(set_latency_ms), report.key.c_str(),
                  platform::latency_value_name);
        return record::exit_success;
    case platform::latency_set_outcome::not_ftdi:
        out.print("vantrel: %s is not behind an FTDI adapter that this system knows: no latency "
                  "timer to set.\n",
                  port);
        return record::exit_no_board;
    case platform::latency_set_outcome::access_denied:
        out.print("vantrel: the latency timer of %s cannot be set: access denied; run vantrel "
                  "--set-latency from an administrator prompt.\n",
                  port);
        return record::exit_no_board;
    // Unsupported and failed leave the switch and share the generic message, which carries the
    // system's error number from the report.
    case platform::latency_set_outcome::unsupported:
    case platform::latency_set_outcome::failed:
        break;
    }
    out.print("vantrel: the latency timer of %s cannot be set (error %ld).\n", port, report.error);
    return record::exit_no_board;
}

} // namespace run
