// What the gang shows: the live table (one row per board, redrawn in place on a terminal),
// the line per phase change (without a terminal), and the summary at the end. Plain text
// only; the control sequences of the redraw are the runner's.
#pragma once

#include "board.h"

#include <string>
#include <vector>

namespace gang {

std::string table_header();
std::string table_row(const board& b, double now);
// "8 boards: 3 done, 1 failed, 4 running, 89.6 KiB/s"
std::string totals_line(const std::vector<board>& boards, double now);
// "[  12.3 s] ttyUSB0: image 1/3 at 0x1C0000, 65536 bytes"
std::string change_line(const board& b, const std::string& shown, double now);
// The table of results: each board's result, time, resends, runs and failure reason.
std::string summary_table(const std::vector<board>& boards);

} // namespace gang
