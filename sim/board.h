// The simulated Orlik board: its boot monitor (text commands, prompt ':', the YMODEM receiver)
// and the flash loader the tool starts on it, serving one session at a time.
#pragma once

#include "faults.h"
#include "line.h"
#include "session.h"

#include <cstdint>
#include <vector>

namespace sim {

class board {
  public:
    board(line& l, const board_options& options, std::vector<std::uint8_t>& flash)
        : line_(l), options_(options), flash_(flash) {}

    // Serves one session: from the first Enter to the closing speed command,
    // or until the line has been idle. The record tells what happened.
    void run_session(session_record& record);

  private:
    line& line_;
    const board_options& options_;
    std::vector<std::uint8_t>& flash_;
    fault_plan faults_;
    std::size_t sessions_ = 0;
};

} // namespace sim
