/*
 * Packs raw image files into a container and writes it in a fixed order. pack_container first
 * measures every input from its file status without reading it and checks that each image fits the
 * 32-bit flash space. It then checks the images' flash ranges for overlaps and refuses an output
 * path, or its ".part" temporary, that exists and is not a regular file. Only then does write_all
 * copy each image into the temporary, framed by its head records and closing bytes. The temporary
 * is renamed over the output on success and removed on any failure.
 */
#include "container_packing.h"

#include "platform/file.h"

#include "container/container_check.h"
#include "container/record_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace image {
namespace {

using platform::file_ptr;

// input points into the caller's inputs vector, which stays alive for the whole call to
// pack_container.
struct sized_input {
    const pack_input* input;
    std::uint32_t size;
};

bool put(std::FILE* out, const std::vector<std::uint8_t>& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Returns the empty string and sets size_out, or a message naming the path. A size above
// 0xFFFFFFFF is refused because size_out holds 32 bits.
std::string measure(const pack_input& input, std::uint32_t& size_out) {
    const platform::file_status status = platform::status_of(input.path.c_str());
    if (status.kind == platform::file_kind::absent) {
        return input.path + ": " + std::strerror(status.error);
    }
    if (status.kind != platform::file_kind::regular) {
        return input.path + ": not a regular file";
    }
    if (status.size == 0) {
        return input.path + ": the image is empty";
    }
    if (status.size > 0xFFFFFFFFull) {
        return input.path + ": an image holds at most 0xFFFFFFFF bytes";
    }
    size_out = static_cast<std::uint32_t>(status.size);
    if (!container::fits_flash(input.flash_offset, size_out)) {
        return input.path + ": " + std::to_string(size_out) + " bytes at flash offset " +
               hex(input.flash_offset) + " run past the 32-bit flash address space";
    }
    return {};
}

// For each image in the order given: the start and offset records from append_image_head, then the
// image's bytes, then the closing bytes.
std::string write_all(const std::vector<sized_input>& images, std::FILE* out) {
    container::byte_vector closing;
    container::append_record_closing(closing);
    for (const sized_input& image : images) {
        container::byte_vector head;
        container::append_image_head(head, image.input->flash_offset, image.size);
        if (!put(out, head)) {
            return std::string("write error: ") + std::strerror(errno);
        }
        // Each input is opened again here. A file removed or replaced since it was measured fails
        // at this point or in the copy below.
        file_ptr in(std::fopen(image.input->path.c_str(), "rb"));
        if (!in) {
            return image.input->path + ": " + std::strerror(errno);
        }
        // 64 KiB per read. Only the measured size is copied, so bytes added after measure are left
        // out.
        std::uint8_t buffer[1 << 16];
        std::uint64_t left = image.size;
        while (left > 0) {
            const std::size_t want =
                left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
            // A short read means the file is shorter than it was when measured.
            if (std::fread(buffer, 1, want, in.get()) != want) {
                return image.input->path + ": changed while it was read";
            }
            if (std::fwrite(buffer, 1, want, out) != want) {
                return std::string("write error: ") + std::strerror(errno);
            }
            left -= want;
        }
        if (!put(out, closing)) {
            return std::string("write error: ") + std::strerror(errno);
        }
    }
    return {};
}

} // namespace

std::string pack_container(const std::vector<pack_input>& inputs, const std::string& out_path) {
    if (inputs.empty()) {
        return "no image to pack";
    }
    std::vector<sized_input> images;
    for (const pack_input& input : inputs) {
        sized_input image{&input, 0};
        if (std::string error = measure(input, image.size); !error.empty()) {
            return error;
        }
        images.push_back(image);
    }
    // Overlapping images would overwrite each other in the order they are sent.
    std::vector<const sized_input*> by_offset;
    // by_offset points into images, which is not changed after this, so the pointers stay valid.
    for (const sized_input& image : images) {
        by_offset.push_back(&image);
    }
    std::sort(by_offset.begin(), by_offset.end(), [](const sized_input* a, const sized_input* b) {
        return a->input->flash_offset < b->input->flash_offset;
    });
    // Once the images are sorted by start, any overlap shows between some pair of neighbours.
    // Example: 0x1000 with 0x100 bytes is reported as 0x1000..0x10FF.
    for (std::size_t i = 1; i < by_offset.size(); ++i) {
        const sized_input& low = *by_offset[i - 1];
        const sized_input& high = *by_offset[i];
        if (!container::shared_flash(low.input->flash_offset, low.size, high.input->flash_offset,
                                     high.size)
                 .empty()) {
            return low.input->path + " (" + hex(low.input->flash_offset) + ".." +
                   hex(std::uint64_t{low.input->flash_offset} + low.size - 1) + ") and " +
                   high.input->path + " (from " + hex(high.input->flash_offset) +
                   ") overlap in flash";
        }
    }

    // The output replaces only a regular file: a device, a FIFO or a directory of that name is
    // left as it is (renaming over /dev/full would replace the device node).
    const std::string temporary = out_path + ".part";
    // The temporary is checked as well, because the file is opened and written under that name.
    for (const std::string& path : {out_path, temporary}) {
        const platform::file_status status = platform::status_of(path.c_str());
        if (status.kind != platform::file_kind::absent &&
            status.kind != platform::file_kind::regular) {
            return path + ": not a regular file (a directory, a pipe, a device or a socket); pack "
                          "writes only to a new or regular file";
        }
    }
    file_ptr out(std::fopen(temporary.c_str(), "wb"));
    if (!out) {
        return temporary + ": " + std::strerror(errno);
    }
    std::string error = write_all(images, out.get());
    // A failure when the file is closed counts only if nothing failed before it, so the first
    // error is the one kept.
    if (std::fclose(out.release()) != 0 && error.empty()) {
        error = std::string("write error: ") + std::strerror(errno);
    }
    if (error.empty()) {
        // rename_over returns an error number, or 0 on success.
        const int failed = platform::rename_over(temporary.c_str(), out_path.c_str());
        if (failed != 0) {
            error = out_path + ": " + std::strerror(failed);
        }
    }
    if (!error.empty()) {
        // out_path has not been touched yet, so only the temporary needs removing.
        std::remove(temporary.c_str());
    }
    return error;
}

} // namespace image
