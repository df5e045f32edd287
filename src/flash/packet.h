// The packet exchange of the simple packet protocol: one 132-byte packet of 127 image bytes to
// the loader, and the loader's one-byte answers (its flash block erase reports and its abort
// included).
#pragma once

#include "serial/link.h"

#include <cstddef>
#include <cstdint>

namespace flash {

inline constexpr std::size_t packet_data_size = 127;
inline constexpr std::size_t packet_size =
    3 + packet_data_size + 2; // 0x01, number, complement, data, check

using packet = std::uint8_t[packet_size];

// How one packet's exchange ended.
enum class packet_outcome {
    acknowledged, // the loader took it
    failed,       // a write or read failed, or five sends without a decision
    aborted,      // the loader sent ESC
    erase_failed, // the loader reported a failed flash block erase
};

// The check value of bytes 0..129 of a packet: the CRC-16 register (serial/crc16.h) over them.
std::uint16_t packet_check_value(const packet& p);

// Sends the packets of one image. The packet number lives as long as the sender: the first
// packet is number 1, and the number wraps from 255 to 0; a packet sent again keeps its number.
class packet_sender {
  public:
    explicit packet_sender(serial::link& line) : line_(line) {}

    // Numbers the packet (data bytes 3..129 filled by the caller), sends it up to five times
    // and reads the loader's answers.
    packet_outcome sp_send_packet(packet& p);

    std::uint8_t frame_number() const { return frame_number_; }
    std::uint32_t resends() const { return resends_; } // sends beyond the first of each packet
    std::uint32_t erases() const { return erases_; }   // erase reports the loader made
    std::uint32_t stale() const { return stale_; }     // answers that came before their packet
    // The last packet failed with no byte at all from the loader in its five sends: the loader
    // has fallen silent.
    bool unanswered() const { return unanswered_; }

  private:
    // Reads what waits on the line before a packet is sent; false when it holds the loader's
    // ESC.
    bool pass_stale_answers();

    serial::link& line_;
    std::uint8_t frame_number_ = 0;
    std::uint32_t resends_ = 0;
    std::uint32_t erases_ = 0;
    std::uint32_t stale_ = 0;
    bool unanswered_ = false;
};

} // namespace flash
