// orlik-gang's command line: the vantrel options that apply to every board, the ports (or
// --all), and the gang's own options.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace gang {

// --color: colour where standard output is a terminal and NO_COLOR is not set, always, never.
enum class colour_choice { automatic, always, never };

struct gang_options {
    // -p, -d, -o, -b, -t, --log, --tag, --power-on, --power-off and --power-cmd, as given
    std::vector<std::string> vantrel_args;
    std::vector<std::string> ports; // in the order given; with --watch, the patterns
    bool all = false;               // every free USB serial port the lister finds
    std::string console_dir;        // empty: a folder named after the start time
    int retries = 0;                // --retry N
    std::string vantrel;            // --vantrel PATH; empty: beside orlik-gang, or PATH
    std::string ports_root;         // --ports-root DIR: the lister looks under DIR
    colour_choice colour = colour_choice::automatic;
    bool watch = false;  // --watch: flash the boards as their ports appear, until stopped
    int settle_ms = 250; // --settle MS: the wait after a port appears
    std::string metrics; // --metrics FILE; empty: none
};

// Whether the lines get colour: --color, the NO_COLOR convention (set and not empty: none) and
// whether standard output is a terminal.
bool use_colour(colour_choice choice, const char* no_colour, bool terminal);

// The id that every run of one gang carries in its record: the UTC start time to the second
// and four hexadecimal digits of chance, "20261213T074512Z-3f9a".
std::string make_batch_id(std::time_t when, unsigned chance);

enum class parse_outcome {
    go_on,
    stop_success, // --help or --version was printed
    stop_error,   // the error is in `error`
};

// Reads the whole command line: the ports in order wherever they stand, vantrel's options as
// given. A value that is not what its option takes is an error, never a default.
parse_outcome parse_command_line(int argc, char** argv, gang_options& options, std::string& error);

extern const char usage_text[];

} // namespace gang
