/*
 * Computes the two 16-bit check values bit by bit and validates YMODEM blocks and loader packets,
 * returning the first failure found in the order start byte, number and complement, check value.
 */
#include "checks.h"

namespace sim {

std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Each byte enters the top of the register and is shifted out over eight steps, with
        // 0x1021 applied whenever a 1 leaves bit 15.
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : (crc << 1));
        }
    }
    return crc;
}

std::uint16_t packet_check(const std::uint8_t* data, std::size_t length) {
    std::uint16_t reg = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // Message bits shift in at bit 0, most significant first, and the bit that leaves bit 15
        // decides whether 0x1021 is applied.
        for (int bit = 7; bit >= 0; --bit) {
            const bool out = (reg & 0x8000) != 0;
            reg = static_cast<std::uint16_t>((reg << 1) | ((data[i] >> bit) & 1));
            if (out) {
                reg ^= 0x1021;
            }
        }
    }
    return reg;
}

block_outcome check_block(const std::uint8_t* block, std::size_t data_size) {
    // Any data_size other than 1024 expects SOH.
    if (block[0] != (data_size == 1024 ? 0x02 : 0x01)) {
        return block_outcome::bad_start;
    }
    // Number plus complement must wrap to 0xFF, e.g. 0x03 + 0xFC.
    if (static_cast<std::uint8_t>(block[1] + block[2]) != 0xFF) {
        return block_outcome::bad_complement;
    }
    const std::uint16_t crc = crc16_xmodem(block + 3, data_size);
    if (block[3 + data_size] != (crc >> 8) || block[4 + data_size] != (crc & 0xFF)) {
        return block_outcome::bad_check;
    }
    return block_outcome::good;
}

block_outcome check_packet(const std::uint8_t* packet) {
    if (packet[0] != 0x01) {
        return block_outcome::bad_start;
    }
    if (static_cast<std::uint8_t>(packet[1] + packet[2]) != 0xFF) {
        return block_outcome::bad_complement;
    }
    // The check covers the start byte, number, complement and 127 data bytes, 130 bytes in all,
    // while a YMODEM block's CRC covers its data only.
    const std::uint16_t check = packet_check(packet, 3 + packet_data);
    if (packet[130] != (check & 0xFF) || packet[131] != (check >> 8)) {
        return block_outcome::bad_check;
    }
    return block_outcome::good;
}

} // namespace sim
