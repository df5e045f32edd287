// The YMODEM block exchange: one 133-byte block (SOH, number, complement, 128 data bytes,
// CRC-16/XMODEM high byte first) sent to the board's YMODEM receiver until it is acknowledged.
#pragma once

#include "serial/link.h"

#include <cstddef>
#include <cstdint>

namespace ymodem {

inline constexpr std::size_t data_size = 128;
inline constexpr std::size_t block_size = 3 + data_size + 2; // SOH, number, complement, data, CRC

using block = std::uint8_t[block_size];

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR): the CRC-16
// register over the data and two zero bytes.
std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t length);

// Fills bytes 131..132 (high byte first) with the CRC of the data bytes 3..130.
void ymodem_block_crc(block& b);

// How a block exchange ended.
enum class frame_outcome {
    acknowledged, // the receiver answered ACK
    refused,      // five attempts without an ACK
    read_failed,  // a reply poll failed: no further attempt was made
};

struct frame_report {
    frame_outcome outcome = frame_outcome::refused;
    int sends = 0; // times the block went on the line
};

// Sends one block (bytes 0..130 filled by the caller) with up to five attempts.
frame_report ymodem_send_frame(serial::link& line, block& b);

} // namespace ymodem
