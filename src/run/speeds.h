// The line speeds of the flash phase: the short code of -b and of the monitor's "speed"
// command, and the baud rate it stands for.
#pragma once

#include <cstdint>

namespace run {

struct speed_entry {
    int code;           // the short code of -b and of the monitor's "speed" command
    std::uint32_t baud; // the line speed
};

inline constexpr speed_entry speed_table[5] = {
    {96, 9600}, {19, 19200}, {38, 38400}, {56, 57600}, {115, 115200},
};
inline constexpr int default_speed_index = 4;

} // namespace run
