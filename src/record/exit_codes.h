// The tool's exit codes, in one place for vantrel, its run record and events stream (which carry
// the exit code), and orlik-gang (which reads them from each run's events and ends with the
// same meanings itself).
#pragma once

namespace record {

inline constexpr int exit_success = 0;       // help, or every image programmed and confirmed
inline constexpr int exit_no_board = 1;      // port cannot be opened or configured, no prompt
inline constexpr int exit_usage = 2;         // a bad command line or a refused file
inline constexpr int exit_incomplete = 3;    // the board was reached but the flash is not complete
inline constexpr int exit_unrecorded = 4;    // programmed, but the run record was not written
inline constexpr int exit_power_left_on = 5; // programmed, but the power-off failed
inline constexpr int exit_signal_base = 128; // plus the signal's number after Ctrl-C or SIGTERM

} // namespace record
