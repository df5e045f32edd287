// The run settings and the command line that fills them.
#pragma once

#include "record/facts.h"
#include "run/power.h"
#include "run/speeds.h"
#include "serial/console.h"
#include "stamp/stamp_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace run {

// A --tag KEY=VALUE of the run record (station, operator, lot, work order).
using run_tag = record::tag;

// --serial-at and its companions: a serial number stamped into the bytes sent.
struct serial_settings {
    std::optional<std::uint32_t> at; // the flash address; none: no stamp
    stamp::stamp_format format;
    const char* format_text = nullptr;
    const char* ledger = nullptr;
    const char* list = nullptr;
    std::optional<std::uint64_t> start;
    std::optional<std::uint64_t> warn;
};

struct run_settings {
    // "COMn" for a port number given with -c, or the port as named with -c (then device points
    // into the argument list).
    char com_name[12] = {'C', 'O', 'M', '1', '\0'};
    const char* device = nullptr;
    const char* loader_file = nullptr;
    const char* data_file = nullptr;
    std::uint32_t flash_offset = 0;
    int speed_index = default_speed_index;
    // The longest silence in a wait that only the board ends (-t, up to max_wait_limit_seconds);
    // 0: no limit.
    std::uint32_t wait_limit_seconds = 120;
    // --log: the file that a record of the run is appended to, or none.
    const char* log_file = nullptr;
    // --events: the inherited file descriptor that the run's events go to, or -1.
    int events_fd = -1;
    // --tag, --batch, --label: what the run record and the events' start say of the run; in the
    // order given, a later tag of the same key in the place of the earlier one. Empty: not given.
    std::vector<run_tag> tags;
    std::string batch;
    std::string label;
    // --color: when the verdict, the failures and the warnings are coloured.
    serial::colour_when colour = serial::colour_when::automatic;
    // --power-on, --power-off, --power-cmd: the board's power switched by the tool.
    power_settings power;
    serial_settings serial;
    // --set-latency: set the -c port's FTDI latency timer to 1 ms instead of a run.
    bool set_latency = false;
    bool port_given = false; // -c was given

    const char* port_name() const { return device != nullptr ? device : com_name; }
};

// The largest -t: a day.
inline constexpr std::uint32_t max_wait_limit_seconds = 86400;

// The bounds of --tag, --batch and --label (bytes).
inline constexpr std::size_t max_tag_key = 64;
inline constexpr std::size_t max_tag_value = 256;
inline constexpr std::size_t max_batch = 64;
inline constexpr std::size_t max_label = 256;

enum class parse_outcome {
    go_on,        // run with the settings
    stop_success, // the help text or the version was printed
    stop_error,   // a bad or missing value, an unknown option or a stray word was reported
    list_ports,   // -l or --list: the serial ports are to be listed
    set_latency,  // --set-latency: the port's latency timer is to be set
};

// The tool's version, as --version shows it after the tool's name.
using record::tool_version;

// The one line of usage that follows the refusal of a run given no options at all.
void print_usage(serial::console& out);

// Reads the options into settings (defaults first); the help text and the errors go to out.
parse_outcome parse_command_line(int argc, char** argv, run_settings& settings,
                                 serial::console& out);

} // namespace run
