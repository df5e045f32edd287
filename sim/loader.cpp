#include "loader.h"

#include "checks.h"
#include "control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

namespace {

constexpr std::uint32_t flash_block = 64 * 1024;

// The tool empties the line right before it waits for these bytes; a real
// loader busy erasing answers about this late.
constexpr int busy_answer_ms = 100;
// Inside a packet the bytes follow each other closely; a gap this long means
// the rest was lost and the tool will send the packet again.
constexpr int in_packet_gap_ms = 50;
// Four value bytes follow each other within about 4 ms even at 9600 baud.
constexpr int final_escape_gap_ms = 8;
// The offset and size requests are asked again this often before the loader gives up.
constexpr int request_tries = 21;

} // namespace

void loader::run() {
    serve();
    // Its last words after the final ESC, which the tool shows as it empties the line.
    if (board_.record.loader == loader_outcome::final_esc && !board_.options.loader_text.empty()) {
        board_.wire.put(board_.options.loader_text.data(), board_.options.loader_text.size());
    }
}

void loader::serve() {
    session_record& record = board_.record;
    const board_options& options = board_.options;
    if (!announce()) {
        return;
    }
    for (bool first_image = true;; first_image = false) {
        image_record image;
        // 1. The offset and size requests, each asked again until its value comes whole.
        // Before a later image's offset request the tool has emptied the line.
        if (!first_image && !options.answer_at_once) {
            board_.wire.pause(options.busy_ms);
        }
        request_outcome got =
            request(control_byte::offset_enq, control_byte::offset_ack, !first_image, image.offset);
        if (got == request_outcome::taken) {
            got = request(control_byte::size_enq, control_byte::size_ack, false, image.size);
        }
        if (got != request_outcome::taken) {
            record.loader = got == request_outcome::final_esc ? loader_outcome::final_esc
                                                              : loader_outcome::no_value;
            return;
        }
        // 2. The image's packets up to its end marker, or until the loader gives up on it.
        record.images.push_back(image);
        if (take_image(record.images.back()) == image_outcome::final_esc) {
            record.loader = loader_outcome::final_esc;
            return;
        }
        // 3. Whether another image follows.
        switch (next_image()) {
        case handshake_outcome::next_image:
            break;
        case handshake_outcome::final_esc:
            record.loader = loader_outcome::final_esc;
            return;
        case handshake_outcome::no_answer:
            record.loader = loader_outcome::no_next_answer;
            return;
        }
    }
}

bool loader::announce() {
    line& wire = board_.wire;
    const board_options& options = board_.options;
    char banner[96];
    std::snprintf(banner, sizeof banner, "\r\nOrlik flash loader 1.0, flash %u KiB\r\n",
                  options.flash_size / 1024);
    wire.put(banner);
    for (int sent = 0; sent < options.chatter;) {
        const std::string text = "loader: checking flash chip, all is well ...........\r\n";
        const int n = std::min<int>(static_cast<int>(text.size()), options.chatter - sent);
        wire.put(text.data(), static_cast<std::size_t>(n));
        sent += n;
    }
    if (!options.loader_text.empty()) {
        wire.put(options.loader_text.data(), options.loader_text.size());
    }
    if (options.mute_loader) {
        // Not the loader for this board: it never gives its ready byte.
        ++board_.record.faults;
        board_.record.loader = loader_outcome::silent;
        wire.listen_forever();
    }
    if (options.decline) {
        board_.record.ready = ready_outcome::nak;
        board_.record.loader = loader_outcome::declined;
        ++board_.record.faults;
        board_.send(control_byte::ready, NAK);
        return false;
    }
    board_.record.ready = ready_outcome::ack;
    board_.send(control_byte::ready, ACK);
    return true;
}

loader::request_outcome loader::request(control_byte enq, control_byte ack, bool after_handshake,
                                        std::uint32_t& value) {
    session_record& record = board_.record;
    for (int tries = 1;; ++tries) {
        ++record.requests;
        board_.vanish_at(vanish_phase::request, record.requests);
        board_.send(enq, ENQ);
        switch (read_value(value)) {
        case value_outcome::taken:
            board_.send(ack, ACK);
            return request_outcome::taken;
        case value_outcome::final_esc:
            return request_outcome::final_esc;
        case value_outcome::lone_enq:
            if (board_.options.strict_loader && after_handshake) {
                // The tool still answers the next-image request: it never saw the ACK.
                board_.send(control_byte::next_ack, ACK);
                if (!board_.options.answer_at_once) {
                    board_.wire.pause(board_.options.busy_ms);
                }
            }
            break;
        case value_outcome::incomplete:
            break;
        }
        board_.wire.flush_input();
        if (tries >= request_tries) {
            return request_outcome::gave_up;
        }
    }
}

// Reads the four bytes of an offset or size answer, least significant first.
loader::value_outcome loader::read_value(std::uint32_t& value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        // The tool writes a value's four bytes at once. An ESC that is not
        // followed by the rest at once is the tool's final ESC: after it the
        // tool drains the line for tens of milliseconds before it writes again.
        const int wait = i == 0 ? 5000 : bytes[0] == ESC ? final_escape_gap_ms : 300;
        const int b = board_.wire.get(wait);
        if (b < 0) {
            if (i == 1 && bytes[0] == ESC) {
                return value_outcome::final_esc;
            }
            return i == 1 && bytes[0] == ENQ ? value_outcome::lone_enq : value_outcome::incomplete;
        }
        bytes[i] = static_cast<std::uint8_t>(b);
    }
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return value_outcome::taken;
}

loader::image_outcome loader::take_image(image_record& current) {
    line& wire = board_.wire;
    session_record& record = board_.record;
    const board_options& options = board_.options;
    const bool fits = static_cast<std::uint64_t>(current.offset) + current.size <= flash_.size();
    if (!options.answer_at_once) {
        wire.pause(options.busy_ms);
    }
    board_.send(control_byte::start_ack, ACK);

    std::uint8_t expected = 1;
    std::uint64_t offset_in_image = 0;
    bool have_last = false;
    std::uint8_t packet[packet_size];
    // The tool sends packets and end markers until the loader answers ESC or the tool sends its
    // final ESC; a tool that falls silent ends the session through the line's idle time.
    for (;;) {
        int first = wire.get(1000);
        if (first < 0) {
            continue;
        }
        if (first == EOT) {
            ++record.end_markers;
            first = board_.arrive(control_byte::tool_end_eot, EOT, record.end_markers);
            if (first < 0) {
                continue; // lost: the rest of the marker is line noise
            }
        }
        if (first == ESC) {
            return image_outcome::final_esc;
        }
        if (first == EOT) {
            if (end_marker(current, offset_in_image)) {
                return image_outcome::ended;
            }
            continue;
        }
        if (first != SOH) {
            ++record.resyncs;
            continue;
        }
        packet[0] = SOH;
        std::size_t got = 1;
        while (got < packet_size) {
            const int b = wire.get(in_packet_gap_ms);
            if (b < 0) {
                break;
            }
            packet[got++] = static_cast<std::uint8_t>(b);
        }
        ++record.packets;
        const std::uint64_t number_in_session = record.packets;
        board_.vanish_at(vanish_phase::packet, number_in_session);
        if (options.silent_after >= 0 &&
            number_in_session > static_cast<std::uint64_t>(options.silent_after)) {
            ++record.faults;
            record.loader = loader_outcome::silent;
            wire.listen_forever();
        }
        if (got < packet_size || check_packet(packet) != block_outcome::good) {
            ++record.resends;
            if (got < packet_size) {
                ++record.resyncs;
            }
            wire.flush_input();
            board_.send(control_byte::packet_nak, NAK, number_in_session);
            continue;
        }
        if (options.esc_at > 0 && number_in_session == static_cast<std::uint64_t>(options.esc_at)) {
            ++record.faults;
            wire.put("\x1B", 1);
            record.loader = loader_outcome::abort;
            return image_outcome::gave_up;
        }
        if (!fits) {
            // Refused at its first packet: the tool is past its start signal wait.
            wire.put("\x1B", 1);
            record.loader = loader_outcome::image_too_big;
            return image_outcome::gave_up;
        }
        const std::uint8_t number = packet[1];
        if (have_last && number == static_cast<std::uint8_t>(expected - 1)) {
            ++record.duplicates;
            board_.send(control_byte::packet_ack, ACK, number_in_session);
            continue;
        }
        if (number != expected) {
            wire.put("\x1B", 1);
            record.loader = loader_outcome::sequence_gap;
            return image_outcome::gave_up;
        }
        if (options.strict_loader && offset_in_image > current.size) {
            // More packets than the size the loader took: offset or size came out of step.
            wire.put("\x1B", 1);
            record.loader = loader_outcome::past_image_end;
            return image_outcome::gave_up;
        }
        if (wire.chance(options.nak_packets)) {
            ++record.faults;
            ++record.resends;
            board_.send(control_byte::packet_nak, NAK, number_in_session);
            continue;
        }
        // Only the image's own bytes are programmed, not the filler after it.
        const std::uint64_t left =
            current.size > offset_in_image ? current.size - offset_in_image : 0;
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, packet_data));
        if (take > 0) {
            const std::uint32_t at = current.offset + static_cast<std::uint32_t>(offset_in_image);
            if (!erase_for(at, at + take)) {
                return image_outcome::gave_up;
            }
            std::memcpy(flash_.data() + at, packet + 3, take);
            current.written += take;
        }
        offset_in_image += packet_data;
        ++current.packets;
        ++expected;
        have_last = true;
        board_.send(control_byte::packet_ack, ACK, number_in_session);
    }
}

// After an EOT: the rest of the end marker, and its answer. True when the image has ended.
bool loader::end_marker(image_record& image, std::uint64_t taken) {
    line& wire = board_.wire;
    session_record& record = board_.record;
    const std::uint64_t marker = record.end_markers;
    // A byte that a fault loses leaves its place to the next one on the line.
    auto next = [&](std::uint8_t wanted, control_byte what) {
        int b = wire.get(in_packet_gap_ms);
        if (b == wanted) {
            b = board_.arrive(what, wanted, marker);
            if (b < 0) {
                b = wire.get(in_packet_gap_ms);
            }
        }
        return b;
    };
    const int b1 = next(0x01, control_byte::tool_end_01);
    const int b2 = b1 == 0x01 ? next(0xFE, control_byte::tool_end_fe) : -1;
    if (b1 != 0x01 || b2 != 0xFE) {
        ++record.resyncs;
        return false;
    }
    board_.vanish_at(vanish_phase::end, marker);
    // An image is confirmed only when all of it has come.
    if (taken < image.size) {
        ++record.early_ends;
        board_.send(control_byte::end_nak, NAK, marker);
        return false;
    }
    image.ended = true;
    board_.send(control_byte::end_ack, ACK, marker);
    return true;
}

bool loader::erase_for(std::uint32_t from, std::uint32_t to) {
    session_record& record = board_.record;
    for (std::uint32_t block = from / flash_block; block <= (to - 1) / flash_block; ++block) {
        if (erased_[block]) {
            continue;
        }
        ++record.erases;
        board_.send(control_byte::erase_bel, BEL, record.erases);
        if (board_.options.erase_ms > 0) {
            board_.wire.pause(board_.options.erase_ms);
        }
        if (static_cast<long>(block) == board_.options.fail_erase) {
            ++record.faults;
            board_.send(control_byte::erase_ack, NAK, record.erases);
            record.loader = loader_outcome::erase_failed;
            return false;
        }
        std::memset(flash_.data() + static_cast<std::size_t>(block) * flash_block, 0xFF,
                    std::min<std::size_t>(flash_block, flash_.size() - block * flash_block));
        erased_[block] = true;
        board_.send(control_byte::erase_ack, ACK, record.erases);
    }
    return true;
}

loader::handshake_outcome loader::next_image() {
    line& wire = board_.wire;
    session_record& record = board_.record;
    // After the end marker, or after an image the loader gave up on: an ESC
    // from the tool within about 100 ms ends the transfer; otherwise the
    // board asks whether another image follows.
    const int quick = wire.get(busy_answer_ms);
    if (quick == ESC) {
        return handshake_outcome::final_esc;
    }
    ++record.handshakes;
    board_.send(control_byte::next_enq, ENQ);
    int answer = -1;
    for (int waited = 0; waited < 10 && answer != ENQ && answer != ESC; ++waited) {
        answer = wire.get(1000);
        if (answer == ENQ) {
            answer = board_.arrive(control_byte::tool_next_enq, ENQ, record.handshakes);
        }
    }
    if (answer != ENQ) {
        return answer == ESC ? handshake_outcome::final_esc : handshake_outcome::no_answer;
    }
    board_.send(control_byte::next_ack, ACK);
    return handshake_outcome::next_image;
}

} // namespace sim
