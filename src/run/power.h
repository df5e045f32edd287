// Hands-free start: the board's power switched by the tool, on the port's modem lines (a
// sequence of steps) and by a command (a relay, a USB hub's port power, a GPIO line).
//
// A sequence is steps separated by '|': D0/D1 clear/set DTR, R0/R1 clear/set RTS, B<ms> holds
// a break on the line for ms, W<ms> waits ms (each 0 to 60000).
#pragma once

#include "platform/platform.h"
#include "serial/console.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace run {

enum class power_step_kind {
    dtr,        // DTR set (value 1) or cleared (0)
    rts,        // RTS set (value 1) or cleared (0)
    line_break, // a break held for value ms
    wait,       // a pause of value ms
};

struct power_step {
    power_step_kind kind = power_step_kind::wait;
    std::uint32_t value = 0;
    bool operator==(const power_step&) const = default;
};

// The longest break or wait of one step: a minute.
inline constexpr std::uint32_t max_power_step_ms = 60000;
// The longest a power command may take before it is killed.
inline constexpr std::uint32_t power_command_limit_ms = 10000;

// A sequence as read from the command line: its steps, or why it is not one.
struct sequence_reading {
    std::vector<power_step> steps;
    std::string error; // empty when the text is a sequence
};
sequence_reading read_power_sequence(std::string_view text);

// The power options of a run; an empty text or command is not given.
struct power_settings {
    std::string on_text;
    std::vector<power_step> on_steps;
    std::string off_text;
    std::vector<power_step> off_steps;
    std::string command;

    bool any() const { return !on_steps.empty() || !off_steps.empty() || !command.empty(); }
};

enum class sequence_outcome { done, line_failed };

struct sequence_report {
    sequence_outcome outcome = sequence_outcome::done;
    std::size_t failed_step = 0; // the index of the step whose call failed
    long error = 0;              // the system's error number of that call
};

// Runs the steps on the port in order. The waits and breaks run their full length after a
// signal too: the power-off of an interrupted run keeps the fixture's timing.
sequence_report run_power_sequence(platform::serial_port& port, platform::host& host,
                                   const std::vector<power_step>& steps);

// Switches the power on (the command first, then the sequence) or off (the sequence first,
// then the command), saying each action on the console in one line. Empty when it went well;
// otherwise why not ("the power-on command failed (exit status 3)").
std::string switch_power(platform::serial_port& port, serial::console& out,
                         const power_settings& power, const std::string& port_name, bool on);

} // namespace run
