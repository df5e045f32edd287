// orlik-sim's command line: the board's options, its faults, and the line of boards (--boards).
#pragma once

#include "line.h"
#include "many_boards.h"
#include "session.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct sim_options {
    std::string link, flash_file, report_file, save_program, trace_file, power_file;
    bool wire = false;
    std::uint64_t seed = 1;
    double idle = 30;
    double timeout = 0;
    long sessions = 1;
    board_options board;
    byte_faults faults;
    // --boards: a line of boards, each run with the options of the single-board path.
    many_boards_plan line;
    bool dir_given = false;
    // Each --board K in order, with the options that follow it.
    std::vector<std::pair<long, std::vector<std::string>>> sections;
    std::string refused; // an option that --boards does not take where it stood
};

enum class parse_outcome {
    go_on,
    stop_success, // --help or --version was printed
    stop_error,   // one line on standard error said why (exit code 2)
};

// Reads the whole command line. A value that is not what its option takes (a typo in a number,
// a negative count, text after a number) is an error, never a default.
parse_outcome parse_command_line(int argc, char** argv, sim_options& o);

extern const char usage_text[];

} // namespace sim
