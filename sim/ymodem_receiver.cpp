#include "ymodem_receiver.h"

#include "checks.h"
#include "control.h"

#include <cstdlib>
#include <cstring>

namespace sim {

batch_outcome ymodem_receiver::keep_program(std::vector<std::uint8_t>& data) {
    session_record& record = board_.record;
    // The header's length cuts the SUB filler of the last block.
    if (record.program_length >= 0 &&
        data.size() > static_cast<std::size_t>(record.program_length)) {
        data.resize(static_cast<std::size_t>(record.program_length));
    }
    record.program = data;
    const bool whole = record.program_length >= 0 &&
                       data.size() == static_cast<std::size_t>(record.program_length);
    return whole ? batch_outcome::loaded : batch_outcome::incomplete;
}

batch_outcome ymodem_receiver::receive() {
    line& wire = board_.wire;
    session_record& record = board_.record;
    // The receiver asks with 'C' until block 0 comes.
    const char request = 'C';
    wire.put(&request, 1);
    auto last_request = clock::now();
    auto last_block = clock::now();
    bool have_header = false;
    bool data_done = false; // EOT acknowledged: the next block 0 closes the batch
    int eots = 0;
    std::uint8_t expected = 1;
    std::vector<std::uint8_t> data;
    std::uint8_t block[3 + 1024 + 2];
    for (;;) {
        const int b = wire.get(100);
        if (b < 0) {
            if (!have_header && clock::now() - last_request >= std::chrono::seconds(3)) {
                wire.put(&request, 1);
                last_request = clock::now();
            }
            if (clock::now() - last_block >= std::chrono::seconds(10)) {
                // After the confirmed EOT the file is whole; a closing block that never
                // came through intact does not undo it.
                return data_done ? keep_program(data) : batch_outcome::incomplete;
            }
            continue;
        }
        if (b == EOT && have_header && !data_done) {
            // The first EOT is refused, the second confirmed, as YMODEM receivers do.
            if (eots++ == 0) {
                wire.put("\x15", 1);
            } else {
                wire.put("\x06"
                         "C",
                         2);
                data_done = true;
            }
            last_block = clock::now();
            continue;
        }
        if (b != SOH && b != STX) {
            continue;
        }
        const std::size_t size = b == STX ? 1024 : 128;
        block[0] = static_cast<std::uint8_t>(b);
        std::size_t got = 1;
        while (got < size + 5) {
            const int next = wire.get(1000);
            if (next < 0) {
                break;
            }
            block[got++] = static_cast<std::uint8_t>(next);
        }
        last_block = clock::now();
        ++record.ymodem_blocks;
        // Blocks are counted as they arrive, resends included; the header is block 0.
        board_.vanish_at(vanish_phase::ymodem, record.ymodem_blocks - 1);
        if (got < size + 5 || check_block(block, size) != block_outcome::good ||
            wire.chance(board_.options.nak_blocks)) {
            if (got == size + 5 && check_block(block, size) == block_outcome::good) {
                ++record.faults;
            }
            ++record.ymodem_naks;
            wire.flush_input();
            wire.put("\x15", 1);
            continue;
        }
        const std::uint8_t number = block[1];
        const std::uint8_t* payload = block + 3;
        if (!have_header) {
            if (number != 0) {
                wire.put("\x15", 1);
                continue;
            }
            const auto* name = reinterpret_cast<const char*>(payload);
            const std::size_t name_length = strnlen(name, size);
            record.program_name.assign(name, name_length);
            if (name_length + 1 < size) {
                record.program_length = std::strtoll(name + name_length + 1, nullptr, 10);
            }
            have_header = true;
            wire.put("\x06"
                     "C",
                     2);
            continue;
        }
        if (data_done) {
            if (number != 0) {
                wire.put("\x15", 1);
                continue;
            }
            wire.put("\x06", 1);
            // A header with an empty name closes the batch.
            const bool empty = payload[0] == 0;
            if (!empty) {
                // A second file: this board takes one program only.
                wire.put("\x18\x18", 2);
                return batch_outcome::cancelled;
            }
            return keep_program(data);
        }
        if (number == expected) {
            data.insert(data.end(), payload, payload + size);
            ++expected;
            wire.put("\x06", 1);
        } else if (number == static_cast<std::uint8_t>(expected - 1)) {
            // The acknowledgement was lost: confirm again, store once.
            ++record.duplicates;
            wire.put("\x06", 1);
        } else {
            const std::uint8_t cancel[2] = {CAN, CAN};
            wire.put(cancel, 2);
            return batch_outcome::cancelled;
        }
    }
}

} // namespace sim
