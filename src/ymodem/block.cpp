#include "ymodem/block.h"

#include "serial/crc16.h"

namespace ymodem {

namespace {

constexpr int attempts = 5;
constexpr std::uint32_t reply_pause_ms = 150; // covers a block's 139 ms on the wire at 9600 baud
constexpr int reply_polls = 30;

} // namespace

std::uint16_t crc16_xmodem(const std::uint8_t* data, std::size_t length) {
    std::uint16_t reg = 0;
    for (std::size_t i = 0; i < length; ++i) {
        reg = serial::crc16_shift_in(data[i], reg);
    }
    // Two zero bytes push the data's last bits through the register: what is left is the CRC.
    return serial::crc16_shift_in(0, serial::crc16_shift_in(0, reg));
}

void ymodem_block_crc(block& b) {
    const std::uint16_t crc = crc16_xmodem(b + 3, data_size);
    b[3 + data_size] = static_cast<std::uint8_t>(crc >> 8);
    b[4 + data_size] = static_cast<std::uint8_t>(crc & 0xFF);
}

frame_report ymodem_send_frame(serial::link& line, block& b) {
    serial::console& out = line.out();
    frame_report report;
    // 1. The CRC, once: every attempt sends the same 133 bytes.
    ymodem_block_crc(b);
    // 2. Whatever the receiver sent before, its 'C' requests for instance, is shown and
    // discarded; a reply after this point belongs to this block.
    line.drain_echo(nullptr, 0);
    bool acknowledged = false;
    bool read_failed = false;
    // 3. Up to five attempts, each a write, a pause that covers the block's time on the wire,
    // and up to thirty reply polls.
    for (int attempt = 0; attempt < attempts && !acknowledged && !read_failed; ++attempt) {
        if (line.stopped()) {
            report.outcome = frame_outcome::refused;
            return report;
        }
        std::uint32_t written = 0;
        ++report.sends;
        if (!line.port().write(b, block_size, written)) {
            if (!line.stopped()) {
                out.print("send_frame: WriteFile Failed\n");
            }
            continue;
        }
        if (written < block_size) {
            out.print("Error writing ymodem frame\n");
            continue;
        }
        out.pause_ms(reply_pause_ms);
        for (int poll = 0; poll < reply_polls; ++poll) {
            std::uint8_t reply = 0;
            std::uint32_t count = 0;
            if (!line.port().read(reply, count)) {
                read_failed = true;
                // An interrupted read is the signal's doing, a port that went away is said once
                // by the run: no message here, and no further polls.
                if (line.stopped()) {
                    break;
                }
                // The Win32 call's name stays in the message on every platform: it is the text
                // operators know.
                out.print("ymodem_send_frame:: ReadFile Failed error = %ld\n", line.last_error());
                continue;
            }
            if (count == 0) {
                out.print("1");
                continue;
            }
            if (reply == serial::ACK) {
                out.print("*");
                acknowledged = true;
            } else if (reply == serial::NAK) {
                out.print("/");
            } else {
                out.print("0x%2.2x ", reply);
            }
            break;
        }
    }
    // 4. Attempts used up without a reply that ended the exchange.
    if (!acknowledged && !read_failed) {
        out.print("Ymodem send_frame retry count exceeded\n");
    }
    report.outcome = acknowledged  ? frame_outcome::acknowledged
                     : read_failed ? frame_outcome::read_failed
                                   : frame_outcome::refused;
    return report;
}

} // namespace ymodem
