// The boot monitor's YMODEM receiver: takes one program as a one-file batch of CRC-16 blocks.
#pragma once

#include "context.h"

#include <cstdint>
#include <vector>

namespace sim {

enum class batch_outcome {
    loaded,     // the whole program came and its batch was closed (or its EOT confirmed)
    incomplete, // the sender fell silent before the program was whole
    cancelled,  // a block out of sequence, or a second file: the receiver sent CAN CAN
};

class ymodem_receiver {
  public:
    explicit ymodem_receiver(board_context& board) : board_(board) {}

    // Receives the batch; the program, its name and length go to the session's record.
    batch_outcome receive();

  private:
    batch_outcome keep_program(std::vector<std::uint8_t>& data);

    board_context& board_;
};

} // namespace sim
