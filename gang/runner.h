// The gang's runs: one vantrel process per board, each in its own process group with its
// standard input on the null device, its console in the board's file and its events on
// descriptor 3 through a pipe the gang reads (platform/children.h). A crash or a hang of one run
// touches no other. Ctrl-C and SIGTERM (on Windows the console's events) reach the gang only and
// are passed on to every run once, so that each one ends its loader and returns its board to
// 9600 baud; a second signal is not passed on.
#pragma once

#include "board.h"
#include "display.h"
#include "metrics.h"

#include <string>
#include <vector>

namespace gang {

struct runner_settings {
    std::string vantrel;                   // the program
    std::vector<std::string> vantrel_args; // the options for every board
    int retries = 0;
    bool terminal = false; // standard output is a terminal: the live table
    bool colour = false;   // lines in the colour of their result
    // Each run is given --batch batch and --label with its board's label, for its record.
    std::string batch;
    std::string metrics; // --metrics FILE; empty: none
};

// What --watch looks at: the patterns' paths, or (without patterns) every USB serial adapter
// the port lister finds under ports_root; the settle time; where the slots' consoles go.
struct watch_settings {
    std::vector<std::string> patterns;
    std::string ports_root;
    int settle_ms = 250;
    std::string console_dir;
};

// The SGR sequence that starts a line of this colour, and the one that ends it.
std::string colour_start(tint colour);
inline constexpr const char* colour_end = "\x1b[0m";

// Runs every board to its end, with retries, showing the table or the change lines on standard
// output. Returns the number of the signal that stopped the gang, or 0.
int run_boards(std::vector<board>& boards, const runner_settings& settings);

// Watch mode: slots are added as their ports appear; each board is flashed once, after the
// settle time, and again only when it is retried or removed and put back. Ends on SIGINT,
// SIGTERM or SIGHUP once the runs in flight are over; returns that signal, or -1 with a line on
// standard error where the ports cannot be watched. counts: every run's result.
int watch_boards(std::vector<board>& slots, const runner_settings& settings,
                 const watch_settings& watch, station_counts& counts);

} // namespace gang
