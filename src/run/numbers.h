// The tool's number syntax: the values of -c, -o and -b, and the hexadecimal numbers the boot
// monitor prints. One converter serves both.
#pragma once

#include <cstdint>

namespace run {

// Reads a number at the cursor and moves the cursor past what it took: base 8 after a leading
// '0', base 16 after "0x", else base 10; then one suffix b, k, m or g (shifts of 0, 10, 20, 30
// bits, the bits shifted out dropped) and one ','. A number too large for 32 bits becomes
// 0xFFFFFFFF before a '-' negates it.
std::uint32_t parse_number(const char*& cursor);

// As parse_number, and says whether its suffix shifted set bits out of the 32 (4g, 8m, 0x400000k):
// for a caller that must refuse such a value instead of taking its low bits.
std::uint32_t parse_number_noting_shift(const char*& cursor, bool& bits_shifted_out);

// Reads a hexadecimal number as the monitor prints it: leading white space, an optional sign
// and "0x", then hexadecimal digits, of which only the low 32 bits count. False when no digit
// follows.
bool read_hex(const char* text, std::uint32_t& out);

} // namespace run
