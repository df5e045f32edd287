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
// What a whole text is as one number of the syntax above: a number, not one, or one too large.
enum class number_verdict {
    valid,
    not_a_number, // empty, no digit, a sign, white space, a suffix not allowed, or text after it
    too_large,    // more than 32 bits, or bits a suffix would shift out
};
struct checked_number {
    number_verdict verdict = number_verdict::not_a_number;
    std::uint32_t value = 0; // valid only with number_verdict::valid
};

// Reads the whole text as one number: base 8 after a leading '0', base 16 after "0x", else base
// 10, then (where suffixes are allowed) one suffix b, k, m or g, and nothing after it. Unlike
// parse_number it takes no blank, sign or comma and drops no bits.
checked_number read_whole_number(const char* text, bool suffixes);

// Reads a hexadecimal number as the monitor prints it: leading white space, an optional sign
// and "0x", then hexadecimal digits, of which only the low 32 bits count. False when no digit
// follows.
bool read_hex(const char* text, std::uint32_t& out);

} // namespace run
