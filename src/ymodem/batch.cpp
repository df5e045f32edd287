#include "ymodem/batch.h"

#include "ymodem/block.h"

#include <cstdio>
#include <cstring>

namespace ymodem {

namespace {

constexpr int eot_tries = 10;
constexpr int eot_polls = 10;

void set_header(block& b, std::uint8_t number) {
    b[0] = serial::SOH;
    b[1] = number;
    b[2] = static_cast<std::uint8_t>(255 - number);
}

int length_digits(std::int32_t length, char (&text)[16]) {
    return std::snprintf(text, sizeof text, "%d", length);
}

} // namespace

std::size_t longest_name(std::uint64_t length) {
    char text[16];
    const int digits = length_digits(static_cast<std::int32_t>(length), text);
    return data_size - 2 - static_cast<std::size_t>(digits);
}

bool name_fits(const char* name, std::uint64_t length) {
    return std::strlen(name) <= longest_name(length);
}

void ymodem_send_eot(serial::link& line) {
    const std::uint8_t eot = serial::EOT;
    line.send_until_acknowledged(&eot, 1, eot_tries, eot_polls);
    line.drain_echo(nullptr, 0);
}

batch_report ymodem_send_file(serial::link& line, const char* name,
                              std::span<const std::uint8_t> data) {
    batch_report report;
    // The length travels in block 0 as a signed 32-bit decimal number.
    const auto length = static_cast<std::int32_t>(data.size());
    char length_text[16];
    const int digits = length_digits(length, length_text);
    const std::size_t name_length = std::strlen(name);
    if (!name_fits(name, data.size())) {
        report.outcome = batch_outcome::name_too_long;
        return report;
    }
    auto count = [&report](const frame_report& frame) {
        report.resends += frame.sends > 1 ? static_cast<std::uint32_t>(frame.sends - 1) : 0;
        return frame.outcome == frame_outcome::acknowledged;
    };

    // 1. Block 0: the name, its zero byte, the decimal length, zeros to the end. The block
    // number lives as long as the batch: 0 for block 0, then 1, 2, ... 255, 0, 1, ...
    block b;
    std::uint8_t number = 0;
    std::memset(b + 3, 0, data_size);
    set_header(b, number);
    std::memcpy(b + 3, name, name_length + 1);
    std::memcpy(b + 3 + name_length + 1, length_text, static_cast<std::size_t>(digits));

    const auto total_blocks = static_cast<std::uint32_t>(data.size() / data_size + 1);
    line.watcher().loader_begins(total_blocks);
    if (!count(ymodem_send_frame(line, b))) {
        report.outcome = batch_outcome::header_refused;
    } else {
        // 2. Data blocks, the last one filled up with SUB; a program that fills its last block
        // exactly is followed by one block of SUB only.
        report.outcome = batch_outcome::block_refused;
        std::size_t at = 0;
        for (bool last = false; !last;) {
            std::memset(b + 3, serial::SUB, data_size);
            set_header(b, ++number);
            const std::size_t chunk = data.size() - at < data_size ? data.size() - at : data_size;
            // An empty program has no data to copy (its span may hold no pointer at all).
            if (chunk > 0) {
                std::memcpy(b + 3, data.data() + at, chunk);
            }
            at += chunk;
            last = chunk < data_size;
            if (!count(ymodem_send_frame(line, b))) {
                // Even when this was the last block: the board has not confirmed the whole
                // program, so it must not be started.
                break;
            }
            ++report.blocks;
            line.watcher().loader_block(report.blocks, total_blocks);
            if (last) {
                report.outcome = batch_outcome::sent;
            }
        }
    }

    // 3. The end of the file, then the empty block 0 that closes the batch.
    ymodem_send_eot(line);
    line.drain_echo(nullptr, 0);
    std::memset(b + 3, 0, data_size);
    set_header(b, 0);
    if (!count(ymodem_send_frame(line, b)) && !line.interrupted()) {
        line.out().print("Error sending final null pkt 0\n");
    }
    if (line.interrupted()) {
        report.outcome = batch_outcome::interrupted;
    }
    return report;
}

} // namespace ymodem
