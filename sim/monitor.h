// The board's boot-ROM monitor: a text command interpreter on the serial line (prompt ':') with
// the commands dls, yload, speed and g. Its YMODEM receiver and the flash loader it starts are
// parts of their own.
#pragma once

#include "context.h"
#include "loader.h"
#include "ymodem_receiver.h"

#include <string>

namespace sim {

class monitor {
  public:
    monitor(board_context& board, ymodem_receiver& receiver, loader& flash_loader)
        : board_(board), receiver_(receiver), loader_(flash_loader) {}

    // Takes commands until the tool's closing speed command. A line that falls silent ends the
    // session through the line's idle time instead (line_idle).
    void serve();

  private:
    void execute(const std::string& command);
    void prompt() { board_.wire.put(":"); }

    board_context& board_;
    ymodem_receiver& receiver_;
    loader& loader_;
    bool greeted_ = false;
    bool program_loaded_ = false;
    bool session_over_ = false;
};

} // namespace sim
