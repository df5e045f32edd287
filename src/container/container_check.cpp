#include "container/container_check.h"

#include "container/image_container.h"
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <sys/types.h>

namespace container {
namespace {

std::string format(const char* pattern, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 1, 2)));

std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

unsigned long long ull(std::uint64_t value) {
    return static_cast<unsigned long long>(value);
}

container_verdict& refuse(container_verdict& v, verdict result, std::string reason) {
    v.result = result;
    v.reason = std::move(reason);
    return v;
}

// Reads count bytes, as the transfer streams an image. 0 when read, 1 when the file ends first
// (got tells how far), 2 when a read fails.
int read_image(std::FILE* file, std::uint64_t count, std::uint64_t& got) {
    std::uint8_t chunk[1 << 16];
    got = 0;
    while (got < count) {
        const std::size_t want =
            count - got < sizeof chunk ? static_cast<std::size_t>(count - got) : sizeof chunk;
        const std::size_t n = std::fread(chunk, 1, want, file);
        got += n;
        if (n < want) {
            return std::ferror(file) ? 2 : 1;
        }
    }
    return 0;
}

std::string read_failure(const char* path, int error) {
    return format("Reading %s failed: %s.", path, error != 0 ? std::strerror(error) : "read error");
}

} // namespace

container_verdict judge_container(std::FILE* file, const char* path, std::uint32_t preset_offset) {
    container_verdict v;
    // Size first: the reader hands image positions back as a long, so a file with positions
    // beyond it cannot be walked (a 32-bit long ends at 2 GiB).
    errno = 0;
    if (fseeko(file, 0, SEEK_END) != 0 || ftello(file) < 0) {
        return refuse(v, verdict::read_failed, read_failure(path, errno));
    }
    const auto file_size = static_cast<std::uint64_t>(ftello(file));
    if (file_size > static_cast<std::uint64_t>(LONG_MAX)) {
        return refuse(v, verdict::too_large,
                      format("%s holds %llu bytes; a container is read up to %llu bytes.", path,
                             ull(file_size), ull(LONG_MAX)));
    }
    std::rewind(file);

    // The images one after the other, with the reader the transfer uses; each image's data is
    // read whole, as the transfer reads it, after its size has been checked against the file's.
    std::uint32_t offset = preset_offset;
    std::uint32_t size = 0;
    long position = 0;
    while (next_image(file, offset, size, position) == image_found) {
        const auto data_at = static_cast<std::uint64_t>(position);
        v.images.push_back({offset, size, data_at});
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
        if (const int code = read_image(file, size, got); code == 2) {
            return refuse(v, verdict::read_failed, read_failure(path, errno));
        } else if (code == 1) { // the file shrank while it was read
            return refuse(v, verdict::image_cut_short,
                          format("%s is cut short: the file ends %llu bytes into the %lu bytes "
                                 "of image %zu.",
                                 path, ull(got), static_cast<unsigned long>(size), number));
        }
    }
    // A container ends cleanly at the end of its file; anything else is a record the reader
    // cannot use, which may hide images.
    errno = 0;
    if (std::fgetc(file) != EOF) {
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
    if (std::ferror(file)) {
        return refuse(v, verdict::read_failed, read_failure(path, errno));
    }
    if (v.images.empty()) {
        return refuse(v, verdict::no_image, format("%s holds no flash image.", path));
    }
    // Each image within the flash: past 0xFFFFFFFF the loader's range would wrap to 0.
    for (std::size_t i = 0; i < v.images.size(); ++i) {
        const found_image& im = v.images[i];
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
            const found_image& a = v.images[earlier];
            const found_image& b = v.images[later];
            const std::uint64_t from = a.offset > b.offset ? a.offset : b.offset;
            const std::uint64_t to = a.flash_end() < b.flash_end() ? a.flash_end() : b.flash_end();
            if (from < to) {
                v.image = later + 1;
                v.earlier = earlier + 1;
                return refuse(
                    v, verdict::overlap,
                    format("Images %zu (0x%08llX-0x%08llX) and %zu (0x%08llX-0x%08llX) of %s "
                           "overlap at 0x%08llX-0x%08llX: the later one would overwrite the "
                           "earlier.",
                           earlier + 1, ull(a.offset), ull(a.flash_end() - 1), later + 1,
                           ull(b.offset), ull(b.flash_end() - 1), path, ull(from), ull(to - 1)));
            }
        }
    }
    v.result = verdict::flashable;
    return v;
}

} // namespace container
