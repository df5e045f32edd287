#include "flash/packet.h"

#include "serial/crc16.h"

namespace flash {

namespace {

constexpr int max_sends = 5;
constexpr int answer_polls = 10;
constexpr std::uint32_t empty_poll_pause_ms = 5;
constexpr std::uint32_t read_failure_pause_ms = 1000;

} // namespace

std::uint16_t packet_check_value(const packet& p) {
    std::uint16_t reg = 0;
    for (std::size_t i = 0; i < 3 + packet_data_size; ++i) {
        reg = serial::crc16_shift_in(p[i], reg);
    }
    return reg;
}

bool packet_sender::pass_stale_answers() {
    // Nothing can answer a packet that has not been sent: what waits on the line now belongs to
    // an earlier exchange (the packet answer that follows an erase report whose BEL was lost, for
    // one). Taken for this packet's answer it would put the tool one answer ahead of the loader.
    for (std::uint32_t queued = line_.port().queued_input(); queued > 0; --queued) {
        std::uint8_t byte = 0;
        if (!line_.poll_byte(byte)) {
            break;
        }
        if (byte == serial::ESC) {
            // The loader has given up: that holds whenever it said so.
            line_.out().print("|");
            line_.out().print("\nFrame: %Xh\n", static_cast<unsigned>(frame_number_));
            line_.drain_echo(nullptr, 0);
            return false;
        }
        if (byte == serial::ACK || byte == serial::NAK || byte == serial::BEL ||
            byte == serial::ENQ) {
            ++stale_;
        } else {
            serial::echo_plain(line_.out(), byte);
        }
    }
    return true;
}

packet_outcome packet_sender::sp_send_packet(packet& p) {
    serial::console& out = line_.out();
    platform::serial_port& port = line_.port();
    if (!pass_stale_answers()) {
        return packet_outcome::aborted;
    }
    // 1. Number and check value, once: every send repeats the same 132 bytes.
    ++frame_number_;
    p[0] = serial::SOH;
    p[1] = frame_number_;
    p[2] = static_cast<std::uint8_t>(255 - frame_number_);
    const std::uint16_t check = packet_check_value(p);
    p[130] = static_cast<std::uint8_t>(check & 0xFF);
    p[131] = static_cast<std::uint8_t>(check >> 8);

    // 2. Up to five sends, each followed by up to ten answer polls.
    unanswered_ = false;
    bool heard = false; // a byte came in answer to one of the sends
    for (int send = 0; send < max_sends; ++send) {
        if (line_.stopped()) {
            return packet_outcome::failed;
        }
        std::uint32_t written = 0;
        if (send > 0) {
            ++resends_;
        }
        if (!port.write(p, packet_size, written)) {
            if (line_.stopped()) {
                return packet_outcome::failed;
            }
            out.print("sp_send_packet: WriteFile Failed error = %ld\n", line_.last_error());
            return packet_outcome::failed;
        }
        if (written < packet_size) {
            out.print("sp_send_packet: Error writing simple file packet frame\n");
            return packet_outcome::failed;
        }
        // The answer window opens when the last byte has left the port: at 9600 baud the
        // packet alone is 137.5 ms on the wire, close to the window.
        line_.wait_sent();

        bool send_again = false;
        for (int poll = 0; poll < answer_polls && !send_again; ++poll) {
            std::uint8_t answer = 0;
            std::uint32_t count = 0;
            if (!port.read(answer, count)) {
                const long error = line_.last_error();
                // A signal, or a port that went away (said once by the run): no message.
                if (line_.stopped()) {
                    return packet_outcome::failed;
                }
                if (count == 0 && error == platform::read_aborted_error) {
                    out.pause_ms(read_failure_pause_ms);
                    out.print("X");
                    out.pause_ms(empty_poll_pause_ms);
                    continue;
                }
                out.print("sp_send_packet:: Read from Serial Port = %ld\n", error);
                out.pause_ms(read_failure_pause_ms);
                out.pause_ms(empty_poll_pause_ms);
                return packet_outcome::failed;
            }
            if (count == 0) {
                out.pause_ms(empty_poll_pause_ms);
                continue;
            }
            heard = true;
            switch (answer) {
            case serial::ACK:
                out.print("*");
                return packet_outcome::acknowledged;
            case serial::BEL:
                ++erases_;
                out.print("\nErase block ");
                if (line_.wait_control(serial::long_budget).byte != serial::control::ack) {
                    out.print(" - err\n");
                    line_.drain_echo(nullptr, 0);
                    return packet_outcome::erase_failed;
                }
                out.print(" - ok\n");
                // The erase report counts as the first poll of a new count.
                poll = 0;
                break;
            case serial::NAK:
                out.print("/");
                line_.drain_echo(nullptr, 0);
                line_.purge();
                send_again = true;
                break;
            case serial::ESC:
                out.print("|");
                out.print("\nFrame: %Xh\n", static_cast<unsigned>(frame_number_));
                line_.drain_echo(nullptr, 0);
                return packet_outcome::aborted;
            default:
                // Not an answer: whatever else is on the line goes with it, and the packet is
                // sent again.
                line_.drain_echo(nullptr, 0);
                send_again = true;
                break;
            }
        }
    }
    // 3. Five sends without a decision.
    unanswered_ = !heard && !line_.stopped();
    return packet_outcome::failed;
}

} // namespace flash
