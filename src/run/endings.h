// The ways a run ends, in one table: each row holds the line the console shows, the failure the
// run record and the events' final line give, and the exit code, so that the three never drift
// apart. A run ends through end_run, which says and records its row.
#pragma once

#include "record/exit_codes.h"
#include "record/run_record.h"
#include "serial/console.h"

#include <span>
#include <string>

namespace run {

using record::exit_incomplete;
using record::exit_no_board;
using record::exit_power_left_on;
using record::exit_signal_base;
using record::exit_success;
using record::exit_unrecorded;
using record::exit_usage;

enum class run_ending {
    // Before the board is touched.
    finished_early,    // the help, the version, the port list: nothing more to do
    bad_command_line,  // the parser has said why
    events_unopened,   // --events names a descriptor that is not open
    events_read_only,  // --events names a descriptor open for reading only
    log_unopened,      // the --log file cannot be opened for appending
    files_refused,     // the loader or the data file was refused; its check has said why
    port_busy,         // the port cannot be opened
    port_unconfigured, // the port cannot be set to 9600 baud
    power_on_failed,   // a power-on step failed (before any monitor byte)
    // Waiting for the monitor's prompt.
    port_gone_at_prompt,
    interrupted_at_prompt,
    prompt_silence_limit, // the monitor began to talk, then fell silent
    no_prompt,            // the board never answered the reset lines
    // With the monitor: the loader, the flash phase, the closing steps.
    no_download_address,
    loader_not_sent, // the YMODEM sender has said why
    speed_unswitched,
    loader_not_started,
    flash_incomplete,  // the flash phase's cause, in the closing line
    data_file_changed, // the data file's bytes differed from the checked ones as they were sent
    port_gone,
    interrupted_untouched,  // a signal before the loader asked for an image
    interrupted_incomplete, // a signal once an image was under way
    interrupted_at_close,   // a signal during the closing steps of a flash that is not complete
    port_gone_at_close,     // the port went away in the closing steps: the exit code stands
    // After everything else.
    programmed,
    unrecorded,       // programmed, but the run record could not be written
    power_off_failed, // programmed, but a power-off step failed: the board may have power
};

// An exit code of a row that keeps the exit code of the ending it follows.
inline constexpr int exit_as_before = -1;

struct ending_row {
    run_ending ending;
    const char* name; // the ending's name, as the tests list it
    serial::tone tone;
    // The console line, or null where the run's own steps have said it. The texts may hold the
    // fields of ending_facts: {port}, {error}, {code}, {fd}, {path}, {reason}, {signal}.
    const char* console;
    const char* failure; // the record's failure, or null for none
    // The exit code; exit_signal_base: plus the signal's number; exit_as_before: the code the
    // run had before.
    int exit_code;
};

// What the texts of a row are filled in with.
struct ending_facts {
    std::string port;   // the port's name as given
    std::string error;  // the system's text of an error
    int code = 0;       // the number of a failed port setting
    int fd = -1;        // the --events descriptor
    std::string path;   // the --log file
    std::string reason; // a refusal, or the flash phase's cause
    int signal = 0;     // the signal that stopped the run
};

// Every row, in the order of the enum.
std::span<const ending_row> ending_table();
const ending_row& row_of(run_ending ending);

// The text with each {field} replaced by its value; a brace that names no field stays as it is.
std::string fill(const char* text, const ending_facts& facts);

// The row's exit code for these facts; before: the exit code the run had until now.
int exit_code_of(const ending_row& row, const ending_facts& facts, int before = exit_success);

// Ends the run as the row says: its console line in its tone, its failure in the record, and its
// exit code returned. before: the exit code the run had until now (for exit_as_before).
int end_run(serial::console& out, record::run_record& record, run_ending ending,
            const ending_facts& facts = {}, int before = exit_success);

// An ending before the run has a record (the command line, the events descriptor): the row's
// console line and its exit code.
int end_run(serial::console& out, run_ending ending, const ending_facts& facts = {});

// Only the row's console line (a record that could not be written is said on every way out; it
// changes how the run ends only for a programmed board).
void say_ending(serial::console& out, run_ending ending, const ending_facts& facts);

} // namespace run
