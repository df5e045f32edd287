// The control bytes of the YMODEM sender and of the packet protocol to the loader.
#pragma once

#include <cstdint>

namespace serial {

inline constexpr std::uint8_t SOH = 0x01; // start of a YMODEM block or of a packet
inline constexpr std::uint8_t EOT = 0x04; // end of the YMODEM file
inline constexpr std::uint8_t ENQ = 0x05; // the loader asks for a value or announces an image
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t BEL = 0x07; // the loader erases a flash block
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t SUB = 0x1A; // YMODEM filler
inline constexpr std::uint8_t ESC = 0x1B; // abort, or the end of the whole transfer

// What a wait saw: one of the four control bytes of the transfer protocols, or none (the
// wait's report says why).
enum class control : std::uint8_t {
    none = 0,
    enq = ENQ,
    ack = ACK,
    nak = NAK,
    esc = ESC,
};

} // namespace serial
