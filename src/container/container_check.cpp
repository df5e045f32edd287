#include "container/container_check.h"

#include "container/text_format.h"
#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace container {
namespace {

container_report& refuse(container_report& v, verdict outcome, std::string reason) {
    v.outcome = outcome;
    v.reason = std::move(reason);
    return v;
}

enum class data_read {
    whole,     // every byte was read
    cut_short, // the file ends first
    failed,    // a read failed
};

// Reads count bytes, as the transfer streams an image; got tells how far it came.
data_read read_image(std::FILE* file, std::uint64_t count, std::uint64_t& got) {
    std::uint8_t chunk[1 << 16];
    got = 0;
    while (got < count) {
        const std::size_t want =
            count - got < sizeof chunk ? static_cast<std::size_t>(count - got) : sizeof chunk;
        const std::size_t n = std::fread(chunk, 1, want, file);
        got += n;
        if (n < want) {
            return std::ferror(file) ? data_read::failed : data_read::cut_short;
        }
    }
    return data_read::whole;
}

std::string read_failure(const char* path, int error) {
    return format("Reading %s failed: %s.", path, error != 0 ? std::strerror(error) : "read error");
}

} // namespace

container_report judge_container(std::FILE* file, const char* path, std::uint32_t preset_offset) {
    container_report v;
    // Size first: the tool takes containers up to the largest long of the host it was built for
    // (a 32-bit long ends at 2 GiB).
    errno = 0;
    const std::optional<std::uint64_t> size_taken = platform::stream_size(file);
    if (!size_taken) {
        return refuse(v, verdict::read_failed, read_failure(path, errno));
    }
    const std::uint64_t file_size = *size_taken;
    if (file_size > static_cast<std::uint64_t>(LONG_MAX)) {
        return refuse(v, verdict::too_large,
                      format("%s holds %llu bytes; a container is read up to %llu bytes.", path,
                             ull(file_size), ull(LONG_MAX)));
    }
    std::rewind(file);
    errno = 0;

    // The images one after the other; each image's data is read whole, as the transfer reads
    // it, after its size has been checked against the file's.
    image_reader reader(file, file_size, preset_offset);
    image_step step = reader.next();
    for (; step.outcome == image_lookup::found; step = reader.next()) {
        const std::uint32_t size = step.image.size;
        const std::uint64_t data_at = step.image.data_at;
        v.images.push_back(step.image);
        const std::size_t number = v.images.size();
        const std::uint64_t present =
            file_size - data_at; // data_at <= file_size: a header ends there
        if (size > present) {
            return refuse(v, verdict::image_cut_short,
                          format("%s is cut short: the file ends %llu bytes into the %lu bytes "
                                 "of image %zu.",
                                 path, ull(present), static_cast<unsigned long>(size), number));
        }
        std::uint64_t got = 0;
        errno = 0;
        if (const data_read read = read_image(file, size, got); read == data_read::failed) {
            return refuse(v, verdict::read_failed, read_failure(path, errno));
        } else if (read == data_read::cut_short) { // the file shrank while it was read
            return refuse(v, verdict::image_cut_short,
                          format("%s is cut short: the file ends %llu bytes into the %lu bytes "
                                 "of image %zu.",
                                 path, ull(got), static_cast<unsigned long>(size), number));
        }
        errno = 0;
    }
    v.stopped_at = reader.position();
    // A container ends cleanly at the end of its file; anything else is a record the reader
    // cannot use, which may hide images.
    if (step.outcome == image_lookup::read_error) {
        return refuse(v, verdict::read_failed, read_failure(path, errno));
    }
    if (step.outcome == image_lookup::unreadable) {
        if (v.images.empty()) {
            return refuse(v, verdict::no_image,
                          format("%s holds no flash image that can be read: its first records "
                                 "are not a whole image start, flash offset and image data.",
                                 path));
        }
        return refuse(
            v, verdict::unreadable_rest,
            format("%s: the records after image %zu cannot be read.", path, v.images.size()));
    }
    if (v.images.empty()) {
        return refuse(v, verdict::no_image, format("%s holds no flash image.", path));
    }
    // Each image within the flash: past 0xFFFFFFFF the loader's range would wrap to 0.
    for (std::size_t i = 0; i < v.images.size(); ++i) {
        const image_location& im = v.images[i];
        if (!fits_flash(im.offset, im.size)) {
            v.image = i + 1;
            return refuse(v, verdict::past_address_space,
                          format("Image %zu of %s (%lu bytes at 0x%08X) runs past the end of the "
                                 "32-bit flash address space: the loader would be given a range "
                                 "that wraps to 0.",
                                 i + 1, path, static_cast<unsigned long>(im.size), im.offset));
        }
    }
    // No image may overwrite another: the flash would hold a mix of both.
    for (std::size_t later = 1; later < v.images.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const image_location& a = v.images[earlier];
            const image_location& b = v.images[later];
            const flash_range shared = shared_flash(a.offset, a.size, b.offset, b.size);
            if (!shared.empty()) {
                v.image = later + 1;
                v.earlier = earlier + 1;
                return refuse(
                    v, verdict::overlap,
                    format("Images %zu (0x%08llX-0x%08llX) and %zu (0x%08llX-0x%08llX) of %s "
                           "overlap at 0x%08llX-0x%08llX: the later one would overwrite the "
                           "earlier.",
                           earlier + 1, ull(a.offset), ull(a.flash_end() - 1), later + 1,
                           ull(b.offset), ull(b.flash_end() - 1), path, ull(shared.from),
                           ull(shared.to - 1)));
            }
        }
    }
    v.outcome = verdict::flashable;
    return v;
}

} // namespace container
