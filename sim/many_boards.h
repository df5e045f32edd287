// orlik-sim --boards: a whole line of simulated boards, one process per board, so that a board's
// crash or hang touches no other. Each board process runs the single-board path with its own
// terminal link, flash file, report and seed in one folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr int max_boards = 64;

struct many_boards_plan {
    int boards = 0;
    std::string dir;
    std::uint64_t seed = 1;                    // board K's seed is seed + K - 1
    std::vector<std::string> common;           // options for every board
    std::vector<std::vector<std::string>> own; // board K's own options at K - 1, after the common
};

// The arguments (without the program's name) of board K's single-board run: the common options,
// then its terminal link DIR/board-K, flash file DIR/board-K.flash, report DIR/board-K.json and
// seed, then its own options, which so override the others.
std::vector<std::string> board_arguments(const many_boards_plan& plan, int k);

// Serves the boards: makes DIR, starts one process per board (its standard output goes to
// DIR/board-K.log), prints the N link paths (absolute) once every board's terminal exists, passes
// SIGINT, SIGTERM and SIGHUP on to every board and waits for all of them. Returns 0 when every
// board ended with 0, else the highest exit code (3 for a board ended by a signal). Each board
// is this same program (/proc/self/exe) run with board_arguments.
int serve_many_boards(const many_boards_plan& plan);

} // namespace sim
