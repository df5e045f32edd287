// The one judgement of a container data file, shared by vantrel (which refuses a file it would
// not program whole before it opens the port) and orlik-image list (which says so beforehand):
// the file is walked from its start with the transfer's own reader, every image's data is read,
// and the images must be at least one, each within the 32-bit flash address space, and no two
// of them overlapping in the flash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace container {

// One image as the transfer gives it to the loader.
struct found_image {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint64_t data_at = 0; // file position of its first byte

    std::uint64_t flash_end() const { return std::uint64_t{offset} + size; }
};

// Whether the tool programs the whole file, and if not, why.
enum class verdict {
    flashable,          // every image is read whole and the file ends cleanly after the last
    no_image,           // the reader finds no image
    image_cut_short,    // the file ends inside the data of the last image found
    unreadable_rest,    // images are found, then records that the reader cannot read
    read_failed,        // a read failed before the end of the file
    past_address_space, // an image ends past the last flash address, 0xFFFFFFFF
    overlap,            // two images share flash addresses
    too_large,          // the file is larger than the reader can take positions in
};

struct container_verdict {
    verdict result = verdict::no_image;
    // The images in the order the transfer sends them; when the file is refused, those found
    // before the reader stopped.
    std::vector<found_image> images;
    // Unless flashable: one sentence that names the file by path and says why it is refused.
    std::string reason;
    // For past_address_space and overlap: the image (from 1) that is refused, and for overlap
    // the earlier image that it overlaps.
    std::size_t image = 0;
    std::size_t earlier = 0;
};

// True when size bytes from offset stay within the flash address space: the last byte may be
// 0xFFFFFFFF, no further, so that the range the loader is given never wraps to 0.
constexpr bool fits_flash(std::uint32_t offset, std::uint64_t size) {
    return std::uint64_t{offset} + size <= std::uint64_t{1} << 32;
}

// Judges a container opened for reading in binary mode; the file's position is changed.
// preset_offset is the operator's -o, which a flash offset record shorter than 4 bytes keeps the
// high bytes of; path names the file in the reason.
container_verdict judge_container(std::FILE* file, const char* path, std::uint32_t preset_offset);

} // namespace container
