// The control bytes of the boot monitor's YMODEM receiver and of the flash loader's protocol.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                              BEL = 0x07, NAK = 0x15, CAN = 0x18, ESC = 0x1B;

} // namespace sim
