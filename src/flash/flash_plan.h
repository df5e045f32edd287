// What the transfer sends, as the file checks found it: the data file, and each image's flash
// offset, size, the file position of its first byte and the SHA-256 of its bytes. The transfer
// reads each image's bytes from the file while it sends them and holds them to that hash, so
// that the bytes the loader gets are the bytes that were checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

struct planned_image {
    std::uint32_t offset = 0;  // the flash offset the loader is given
    std::uint32_t size = 0;    // the image size the loader is given
    std::uint64_t data_at = 0; // file position of the image's first byte
    std::string sha256;        // of its size bytes from data_at, as sha256sum prints it
};

// Bytes sent in the place of the file's own within one image (a serial number): the file and
// its checked hash stay as they are, and the image's hash in the report is of the bytes sent.
struct planned_stamp {
    std::size_t image = 0; // the image of the plan, counted from 0
    std::uint32_t at = 0;  // the offset of the first byte within the image
    std::vector<std::uint8_t> bytes;
};

struct transfer_plan {
    std::string data_path;
    std::vector<planned_image> images;  // in the order the loader gets them
    std::optional<planned_stamp> stamp; // wholly inside its image
};

// The line that says a data file cannot be used and the run stops before it is sent.
std::string data_file_abort_line(const char* path);

} // namespace flash
