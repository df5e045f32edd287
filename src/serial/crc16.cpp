#include "serial/crc16.h"

#include <array>

namespace serial {

namespace {

// The register's feedback for each value of its high byte: eight steps of the polynomial.
constexpr std::array<std::uint16_t, 256> make_feedback_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto value = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            value =
                static_cast<std::uint16_t>((value & 0x8000) ? (value << 1) ^ 0x1021 : value << 1);
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> feedback = make_feedback_table();
static_assert(feedback[1] == 0x1021 && feedback[2] == 0x2042);

} // namespace

std::uint16_t crc16_shift_in(std::uint8_t byte, std::uint16_t reg) {
    return static_cast<std::uint16_t>(((reg << 8) | byte) ^ feedback[reg >> 8]);
}

} // namespace serial
