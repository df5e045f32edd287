// The flash loader that the tool sends to the simulated board and starts there: it answers
// ready, asks for each image's flash offset and size, takes the image in numbered 127-byte
// packets (erasing 64 KiB flash blocks as it goes), takes the end marker, and asks whether
// another image follows, until the tool's final ESC.
//
// When something arrives out of step, the loader keeps its own count of the image:
// - a packet number that is neither the next one nor a repeat of the last aborts with ESC;
// - an end marker before all of the image's bytes have come is refused with NAK;
// - an image that does not fit the flash is refused with ESC at its first packet.
// A strict loader (board_options::strict_loader) also
// - aborts with ESC at a packet past the image's last one (an image is size / 127 + 1 packets:
//   the last one holds the rest, or only filler), so that a size taken from a value that was
//   sent for another request cannot end in success;
// - answers a lone ENQ, where it awaits the offset of a later image, with the ACK of the
//   next-image hand-shake again and asks once more: the tool had not seen that answer.
#pragma once

#include "context.h"

#include <cstdint>
#include <vector>

namespace sim {

class loader {
  public:
    loader(board_context& board, std::vector<std::uint8_t>& flash, std::vector<bool>& erased)
        : board_(board), flash_(flash), erased_(erased) {}

    // Runs from the banner to the loader's end, which goes to the session's record.
    void run();

  private:
    // The exchange from the ready byte to the loader's end.
    void serve();
    enum class value_outcome { taken, final_esc, lone_enq, incomplete };
    enum class request_outcome { taken, final_esc, gave_up };
    enum class image_outcome { ended, final_esc, gave_up };
    enum class handshake_outcome { next_image, final_esc, no_answer };

    bool announce();
    request_outcome request(control_byte enq, control_byte ack, bool after_handshake,
                            std::uint32_t& value);
    value_outcome read_value(std::uint32_t& value);
    image_outcome take_image(image_record& image);
    bool end_marker(image_record& image, std::uint64_t taken);
    bool erase_for(std::uint32_t from, std::uint32_t to);
    handshake_outcome next_image();

    board_context& board_;
    std::vector<std::uint8_t>& flash_;
    std::vector<bool>& erased_;
};

} // namespace sim
