// The run's open of the -c port: the port, or the system's reason and a hint on the console.
#pragma once

#include "platform/platform.h"
#include "serial/console.h"

#include <cstdint>
#include <memory>
#include <string>

namespace run {

// Opens the port exclusively; where it cannot, says why ("Cannot open ...", then what to do about
// it) and gives none.
std::unique_ptr<platform::serial_port> open_port(platform::host& host, serial::console& out,
                                                 const char* name);

// The longest latency timer of a USB serial adapter that costs the protocol little.
inline constexpr std::uint32_t quick_latency_ms = 2;
// The latency timer that --set-latency sets.
inline constexpr std::uint32_t set_latency_ms = 1;

// What a latency timer above quick_latency_ms costs and how to set it, for standard error: a
// few lines with the registry key (key) on a line of its own. Empty for a quick one.
std::string latency_hint(const char* port, std::uint32_t milliseconds, const std::string& key);

// --set-latency: sets the port's FTDI latency timer to set_latency_ms and says what the operator
// does next, or why it was not set; the exit code.
int set_port_latency(serial::console& out, const char* port);

} // namespace run
