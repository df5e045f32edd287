// The one judgement of a container data file, shared by vantrel (which refuses a file it would
// not program whole before it opens the port) and orlik-image list (which says so beforehand):
// the file is walked from its start with the image reader, every image's data is read, and the
// images must be at least one, each within the 32-bit flash address space, and no two of them
// overlapping in the flash.
#pragma once

#include "container/image_container.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace container {

// Whether the tool programs the whole file, and if not, why.
enum class verdict {
    flashable,          // every image is read whole and the file ends cleanly after the last
    no_image,           // the reader finds no image
    image_cut_short,    // the file ends inside the data of the last image found
    unreadable_rest,    // images are found, then records that the reader cannot read
    read_failed,        // a read failed before the end of the file
    past_address_space, // an image ends past the last flash address, 0xFFFFFFFF
    overlap,            // two images share flash addresses
    too_large,          // the file is larger than the host's largest long, the most the tool takes
};

struct container_report {
    verdict outcome = verdict::no_image;
    // The images in the order the transfer sends them; when the file is refused, those found
    // before the reader stopped.
    std::vector<image_location> images;
    // Unless flashable: one sentence that names the file by path and says why it is refused.
    std::string reason;
    // For past_address_space and overlap: the image (from 1) that is refused, and for overlap
    // the earlier image that it overlaps.
    std::size_t image = 0;
    std::size_t earlier = 0;
    // Unless an image was cut short or a read failed: the file position where the reader
    // stopped looking for further images.
    std::uint64_t stopped_at = 0;
};

// True when size bytes from offset stay within the flash address space: the last byte may be
// 0xFFFFFFFF, no further, so that the range the loader is given never wraps to 0.
constexpr bool fits_flash(std::uint32_t offset, std::uint64_t size) {
    return std::uint64_t{offset} + size <= std::uint64_t{1} << 32;
}

// The flash addresses that two images share, from up to (not including) to; none when from is
// not below to. Images that share an address would overwrite each other.
struct flash_range {
    std::uint64_t from = 0;
    std::uint64_t to = 0;

    bool empty() const { return from >= to; }
};

constexpr flash_range shared_flash(std::uint32_t a_offset, std::uint64_t a_size,
                                   std::uint32_t b_offset, std::uint64_t b_size) {
    const std::uint64_t a_end = a_offset + a_size;
    const std::uint64_t b_end = b_offset + b_size;
    return {a_offset > b_offset ? a_offset : b_offset, a_end < b_end ? a_end : b_end};
}

// Judges a container opened for reading in binary mode; the file's position is changed.
// preset_offset is the operator's -o, which a flash offset record shorter than 4 bytes keeps the
// high bytes of; path names the file in the reason.
container_report judge_container(std::FILE* file, const char* path, std::uint32_t preset_offset);

} // namespace container
