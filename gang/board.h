// One board of the gang as its vantrel run tells it through the events stream: the phase it
// is in, its progress and, at the end, its result. The gang never reads a run's console; it
// follows these events only.
#pragma once

#include "record/exit_codes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gang {

// unrecorded: the board is programmed, but its run could not write the run record (vantrel's
// exit code 4). stopped: the run was interrupted (Ctrl-C, SIGTERM, SIGHUP), as the run said or,
// where it could not say, as its end by that signal tells.
enum class board_outcome { running, done, unrecorded, failed, stopped };

struct board {
    std::string port;         // as named on the command line or found by --all
    std::string label;        // its short name: the table's first column, the console file's
    std::string console_path; // where the runs' console goes

    int runs = 0;               // runs started, retries included
    std::string phase;          // the phase of the current run, as the table shows it
    bool waiting = false;       // the current run waits for its prompt (or has passed it)
    bool port_opened = false;   // some run of this board opened its port
    bool image_started = false; // the current run gave the loader an image
    std::uint32_t image = 0, images = 0;
    std::uint64_t total_bytes = 0; // the image bytes of the data file
    std::uint64_t done_bytes = 0;  // image bytes of the images whose end marker went
    std::uint64_t image_bytes = 0; // acknowledged bytes of the image under way
    std::uint32_t loader_blocks = 0, loader_total = 0; // YMODEM blocks of the loader upload
    // The first block event of the upload: its count and time, from which its pace is taken
    // (the wait for the monitor's first request is no part of it).
    std::uint32_t loader_first_blocks = 0;
    double loader_first_time = 0;
    double run_started = 0; // seconds since the gang started
    std::optional<double> data_started;
    double ended = 0;

    board_outcome result = board_outcome::running;
    bool final_event = false; // the run said how it ended ("done" or "failed")
    int exit_code = -1;
    std::string reason;
    std::uint32_t resends = 0;
    std::string earlier_failures; // why the runs before a retry failed

    // In watch mode, the slot: whether a board is connected, when its settle time ends (none:
    // not settling), whether a run goes on, the runs --retry has added for the board in it and
    // the clock time of its last result ("14:02:11").
    std::string slot; // the slot's name: the port's USB place, or its path for a pattern
    bool present = true;
    std::optional<double> settle_until;
    bool in_run = false;
    int auto_retries = 0;
    std::string result_clock;

    std::uint64_t bytes() const { return done_bytes + image_bytes; }
    // Percent of the image bytes acknowledged; none before the sizes are known.
    std::optional<int> percent() const;
    // KiB/s since the first image began; none before.
    std::optional<double> kib_per_second(double now) const;
    // Seconds left of the loader upload at its pace since its first block event; none before a
    // second one.
    std::optional<double> loader_seconds_left(double now) const;
};

// Prepares the board for a new run begun at `now` (seconds since the gang started).
void begin_run(board& b, double now);

// What one line of the events stream did to its board.
struct event_effect {
    std::string shown;          // the line to show where the phase changed, else empty
    bool table_changed = false; // something the live table shows has changed
};

// Applies one line of the events stream at `now`: `shown` serves the plain, line-per-change
// output, `table_changed` the live table's redraw. A line that is not an event of a known
// version is passed over and changes nothing.
event_effect apply_event(board& b, std::string_view line, double now);

// The run's process ended with this wait status and its events are all read: the result.
void end_run(board& b, int exit_code, int signal_number, double now);

} // namespace gang
