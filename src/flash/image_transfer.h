// The image transfer: answers the loader's offset and size requests, streams each image of the
// plan in packets with a progress line, and ends each image with the end marker and the whole
// transfer with ESC. The plan says where each image's bytes are in the data file and what they
// hash to; the transfer reads them from there as it sends them.
#pragma once

#include "flash/flash_plan.h"
#include "serial/link.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace flash {

inline constexpr std::uint8_t end_marker[3] = {0x04, 0x01, 0xFE};

// How one image ended.
enum class image_outcome {
    complete,        // every packet and the end marker acknowledged
    packet_failed,   // a packet went unanswered or a write or read on the line failed
    aborted,         // the loader sent ESC: no end marker
    erase_failed,    // the loader reported a failed erase: no end marker
    read_error,      // the data file could not be read: the image stopped there
    data_changed,    // the image's bytes are not the checked ones: stopped before its last packet
    end_unconfirmed, // every packet went through but the end marker was not acknowledged
    out_of_step,     // the loader's answers could not be matched to its requests: not sent
    silence_limit,   // the loader fell silent in its requests for the whole limit
    interrupted,     // a signal ended the run, or the port went away
};

struct image_report {
    std::uint32_t offset = 0;  // the flash offset the loader was given
    std::uint32_t size = 0;    // the image size the loader was given
    std::uint32_t packets = 0; // packets sent (each counted once)
    std::uint32_t resends = 0; // sends of a packet beyond its first
    std::uint32_t erases = 0;  // erase reports from the loader
    std::uint64_t bytes = 0;   // image bytes in acknowledged packets
    image_outcome outcome = image_outcome::interrupted;
    bool loader_silent = false; // packet_failed: the loader answered nothing to its five sends
    // The SHA-256 of the image bytes in the packets sent (filler excluded, each byte once), as
    // sha256sum prints it: for a complete image, the hash of the image. Empty when no packet
    // was sent.
    std::string sha256;
};

// How the whole transfer ended.
enum class transfer_outcome {
    finished,           // every image of the plan went through its exchange (see each image)
    data_file_unopened, // the data file could not be opened again: nothing was sent
    no_image,           // a plan without any image: only the final ESC was sent
    data_changed,       // an image's bytes in the file were not the checked ones: no image after
    out_of_step,        // the loader's answers could not be matched to its requests
    silence_limit,      // the loader fell silent in a request for the whole limit
    interrupted,        // a signal ended the transfer, or the port went away
};

// The wait that ran out when the transfer ended at the silence limit.
enum class silent_wait {
    none,
    requests,   // the offset and size requests of an image
    next_image, // the loader's question whether another image follows
};

struct transfer_report {
    std::vector<image_report> images; // the images the loader asked for, in order
    transfer_outcome outcome = transfer_outcome::finished;
    bool final_escape_sent = false; // the loader was told that the transfer is over
    silent_wait awaited = silent_wait::none;

    int images_complete() const;
    std::uint64_t bytes() const;
    // Every image of the plan is in the flash and confirmed.
    bool complete() const;
};

// Streams the plan's images to a loader that has said it is ready, each read from data (the
// plan's data file, open for reading) at its place in the file. offset_requested: the loader's
// first offset request (its ENQ) has been read already. silence_limit_s: the longest silence of
// the loader in its requests (0: no limit). Ends with the final ESC.
transfer_report sp_send_file(serial::link& line, const transfer_plan& plan, std::FILE* data,
                             bool offset_requested = false,
                             std::uint32_t silence_limit_s = serial::no_silence_limit);

} // namespace flash
