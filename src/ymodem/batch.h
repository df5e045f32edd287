// The YMODEM batch: a program sent to the board's YMODEM receiver as a batch of one file in
// 128-byte CRC-16 blocks: block 0 with the file's name and length, the data blocks, EOT, and the
// empty block 0 that closes the batch. The receiver must already be listening (the monitor's
// "yload" command is the run's business, not the sender's).
#pragma once

#include "serial/link.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ymodem {

enum class batch_outcome {
    sent,           // every data block was acknowledged, the last one included
    name_too_long,  // the name and length do not fit block 0: nothing was sent
    header_refused, // block 0 was not acknowledged: no data blocks were sent
    block_refused,  // a data block was not acknowledged: the program is not whole on the board
    interrupted,    // a signal ended the batch
};

struct batch_report {
    batch_outcome outcome = batch_outcome::header_refused;
    std::uint32_t blocks = 0;  // data blocks acknowledged
    std::uint32_t resends = 0; // block sends beyond the first of each block, block 0s included
};

// The longest name that block 0 can carry with a file of this length: the name, its zero byte,
// the decimal length and its zero byte fill at most the 128 data bytes.
std::size_t longest_name(std::uint64_t length);
// Whether block 0 can carry name with a file of this length: the one rule for the loader's name.
bool name_fits(const char* name, std::uint64_t length);

// Sends data as a batch of one file named name (the name as the receiver shall see it).
batch_report ymodem_send_file(serial::link& line, const char* name,
                              std::span<const std::uint8_t> data);

// Ends the file with EOT until the receiver acknowledges it.
void ymodem_send_eot(serial::link& line);

} // namespace ymodem
