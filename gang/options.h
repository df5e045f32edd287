// orlik-gang's command line: the vantrel options that apply to every board, the ports (or
// --all), and the gang's own options.
#pragma once

#include <string>
#include <vector>

namespace gang {

struct gang_options {
    std::vector<std::string> vantrel_args; // -p, -d, -o, -b, -t and --log, as given
    std::vector<std::string> ports;        // in the order given
    bool all = false;                      // every free USB serial port the lister finds
    std::string console_dir;               // empty: a folder named after the start time
    int retries = 0;                       // --retry N
    std::string vantrel;                   // --vantrel PATH; empty: beside orlik-gang, or PATH
    std::string ports_root;                // --ports-root DIR: the lister looks under DIR
};

enum class parse_result {
    go_on,
    stop_success, // --help or --version was printed
    stop_error,   // the error is in `error`
};

parse_result parse_command_line(int argc, char** argv, gang_options& options, std::string& error);

extern const char usage_text[];

} // namespace gang
