// The latency timer of a USB serial adapter's driver: how long it holds received bytes before
// it passes them on. The FTDI driver on Windows holds them 16 ms by default, which slows a
// protocol that waits for each answer; it keeps the value in the registry, per adapter, under
// the FTDIBUS device whose "Device Parameters" name the COM port. Linux's driver sets low
// latency by itself: there the reading finds nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// The registry key under HKEY_LOCAL_MACHINE that holds the FTDI adapters' devices.
inline constexpr const char* ftdi_bus_key = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
// The value of a device's "Device Parameters" key that holds its latency timer (REG_DWORD, ms).
inline constexpr const char* latency_value_name = "LatencyTimer";

struct latency_reading {
    // The key of the port's adapter, in full ("HKEY_LOCAL_MACHINE\SYSTEM\...\Device
    // Parameters"); empty when the port is not behind an FTDI adapter the system knows.
    std::string key;
    std::optional<std::uint32_t> milliseconds; // none: the key has no readable value
};

// The latency timer of the adapter behind the port (a COM name, also written \\.\COMn).
latency_reading read_latency_timer(const char* port);

enum class latency_set_outcome {
    set,
    not_ftdi,      // the port is behind no FTDI adapter the system knows
    access_denied, // the tool is not running as administrator
    failed,        // another failure; the error number tells
    unsupported,   // this system's driver sets low latency by itself
};

struct latency_set_report {
    latency_set_outcome outcome = latency_set_outcome::failed;
    std::string key; // as in latency_reading
    long error = 0;
};

// Sets the latency timer of the adapter behind the port; the driver takes it when the adapter is
// plugged in again.
latency_set_report set_latency_timer(const char* port, std::uint32_t milliseconds);

// Whether this system's latency timer is one the tool sets (Windows' registry).
bool latency_timer_is_settable();

// Writes text to standard error, after everything written to standard output so far: a hint
// beside the console's own bytes, which a program reading the output must get unchanged.
inline void write_standard_error(const std::string& text) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

} // namespace platform
