// What the simulated board was told to do (its options and faults) and what happened in one
// session: the record that the monitor, the YMODEM receiver and the loader each fill in turn.
#pragma once

#include "faults.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct board_options {
    std::uint32_t segment = 0x2000;
    std::uint32_t flash_size = 2u << 20;
    int erase_ms = 0;
    int chatter = 0; // extra bytes of loader text before its ready byte
    int busy_ms =
        100; // the loader's pause before a later image's offset request and a start signal
    // Faults.
    double nak_packets = 0, nak_blocks = 0;
    long silent_after = -1; // packets, -1: never
    long fail_erase = -1;   // 64 KiB block index
    long esc_at = -1;       // packet number in the session, counting from 1
    bool decline = false, no_prompt = false, no_colon = false, dls_no_number = false;
    bool mute_loader = false; // the program the tool starts never says a word
    bool answer_at_once = false;
    bool speed_mismatch = false;
    // The loader checks that what the tool sends fits what it has taken (see loader.h).
    bool strict_loader = false;
    std::vector<byte_fault> byte_faults; // single control bytes lost or damaged
    vanish_point vanish;                 // where the board's end of the line goes away
    // Bytes the monitor sends with its greeting, and the loader before its ready byte and after
    // the final ESC: what a garbled line or a misbehaving loader could send to the tool.
    std::string monitor_text, loader_text;
};

// The loader's ready byte.
enum class ready_outcome { none, ack, nak };

// How the loader ended.
enum class loader_outcome {
    running, // it never ended (not started, or the session ended inside it)
    final_esc,
    declined,
    erase_failed,
    silent,
    abort,
    no_value,
    image_too_big,
    sequence_gap,
    past_image_end,
    no_next_answer,
};

// How a session ended.
enum class session_outcome { none, closing, idle, signal, timeout, vanished, power_off };

struct image_record {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t packets = 0;
    std::uint32_t written = 0; // image bytes programmed
    bool ended = false;        // its end marker came
};

struct session_record {
    std::string program_name;
    std::vector<std::uint8_t> program;
    std::int64_t program_length = -1;
    std::uint32_t segment = 0;
    std::uint64_t ymodem_blocks = 0, ymodem_naks = 0;
    bool loader_started = false;
    ready_outcome ready = ready_outcome::none;
    std::vector<image_record> images;
    std::uint64_t packets = 0, resends = 0, duplicates = 0, erases = 0, resyncs = 0, early_ends = 0;
    std::uint64_t requests = 0;    // offset and size requests asked (ENQ sent)
    std::uint64_t end_markers = 0; // end markers that began to arrive
    std::uint64_t handshakes = 0;  // next-image requests asked
    std::uint64_t faults = 0;
    loader_outcome loader = loader_outcome::running;
    session_outcome end = session_outcome::none;
    std::uint32_t final_speed = 9600;
    std::uint64_t garbled = 0;
};

} // namespace sim
