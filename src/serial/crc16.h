// The CRC-16 register (polynomial 0x1021) that both transfer protocols check their data with.
// Message bits go in at the low end, most significant bit first, and the register starts at 0:
// over a packet's bytes it is the packet protocol's check value, and two more zero bytes turn it
// into the CRC-16/XMODEM of a YMODEM block.
#pragma once

#include <cstdint>

namespace serial {

// Feeds one byte into the register; returns the register after it.
std::uint16_t crc16_shift_in(std::uint8_t byte, std::uint16_t reg);

} // namespace serial
