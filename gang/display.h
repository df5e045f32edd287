// What the gang shows: the live table (one row per board, redrawn in place on a terminal, never
// taller than the terminal), the line per phase change (without a terminal), and the summary at
// the end. Plain text with the colour of each line apart; the control sequences are the
// runner's.
#pragma once

#include "board.h"
#include "metrics.h"

#include <cstddef>
#include <string>
#include <vector>

namespace gang {

// The colour of a line on a terminal that takes colour: green programmed, red failed, yellow
// stopped or programmed without its run record.
enum class tint { none, green, red, yellow };

tint result_tint(const board& b);
// "done", "FAILED", "stopped", "NO-LOG"; empty while the board runs.
const char* result_word(const board& b);

// The widest label the table shows.
inline constexpr std::size_t label_width = 16;

// The label of a port's file name as the table shows it, at most `width` characters, keeping
// the end that tells adapters apart: a /dev/serial/by-id name loses its "usb-" and
// "-if00-port0", a by-path name what comes before its USB position, and a name still too long
// is cut in the middle, so that the adapter's serial number after the last '_' stays whole.
std::string short_label(const std::string& name, std::size_t width = label_width);
// The labels of all boards: short_label() of each, made unique with "-2", "-3"...
std::vector<std::string> board_labels(const std::vector<std::string>& names);

std::string table_header();
std::string table_row(const board& b, double now);
// "8 boards: 3 done, 1 failed, 4 running, 89.6 KiB/s"
std::string totals_line(const std::vector<board>& boards, double now);

struct table_line {
    std::string text;
    tint colour = tint::none;
};
// The live table in at most `max_lines` lines: the header, the boards, the totals. Where the
// boards do not fit, the failing and the running boards come first and the programmed ones
// (with any others that do not fit) fold into one count line, "+ 14 more: 12 done, 2 running".
// Fewer than three lines hold the totals alone.
std::vector<table_line> table_lines(const std::vector<board>& boards, double now,
                                    std::size_t max_lines);

// "[  12.3 s] ttyUSB0: image 1/3 at 0x1C0000, 65536 bytes"
std::string change_line(const board& b, const std::string& shown, double now);
// The table of results: each board's result, time, resends, runs and failure reason.
std::string summary_table(const std::vector<board>& boards);
// The boards that failed and those that were stopped, counted by reason, one line each:
// "2 failed: 1 the loader declined, 1 the port went away".
std::vector<std::string> reason_counts(const std::vector<board>& boards);

// The watch mode's view: one row per slot (its state, last result, the result's time and its
// reason), the counts and the keys, in at most max_lines lines (the slots that do not fit are
// counted in one line).
std::string watch_header();
std::string watch_row(const board& slot, double now);
// "programmed 12, failed 2 (1 the loader declined, 1 the port went away), 35.2 boards/h,
// up 0:20:31"
std::string watch_counts(const station_counts& counts, double uptime_seconds);
inline constexpr const char* watch_keys = "r: retry the failed boards   Ctrl-C: stop";
std::vector<table_line> watch_lines(const std::vector<board>& slots, const station_counts& counts,
                                    double now, std::size_t max_lines, bool keys);

} // namespace gang
