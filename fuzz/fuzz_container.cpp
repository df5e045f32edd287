// Feeds arbitrary bytes to the image lookup as a container file and walks every image found,
// reading each image's bytes as the transfer does. Any crash, sanitizer report, out-of-range
// result or broken promise about the file position is a finding.
#include "container/image_container.h"
#include "platform/file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Each image takes at least three 17-byte headers, so no input holds more; the bound only keeps
// a faulty lookup that stops advancing from looping for ever.
constexpr int max_images = 1 << 16;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0; // an empty memory stream does not report its end (glibc): nothing to learn
    }
    std::vector<std::uint8_t> content(data, data + size);
    const platform::file_ptr owned(fmemopen(content.data(), content.size(), "rb"));
    if (!owned) {
        return 0;
    }
    std::FILE* const file = owned.get();

    container::image_reader reader(file, size, 0);
    std::uint64_t previous = 0;
    for (int image = 0; image < max_images; ++image) {
        const container::image_step step = reader.next();
        if (step.outcome != container::image_lookup::found) {
            // Without an image the reader says whether the file ends where it stopped.
            check(step.outcome != container::image_lookup::file_ends || reader.position() >= size);
            break;
        }
        const std::uint64_t position = step.image.data_at;
        check(position > previous && position == static_cast<std::uint64_t>(std::ftell(file)));
        check(position <= size);
        previous = position;

        // The transfer reads the image in 127-byte packets until its size or the end of the file.
        std::uint8_t packet[127];
        std::uint32_t sent = 0;
        while (sent < step.image.size) {
            const std::uint32_t left = step.image.size - sent;
            const std::size_t chunk = left < sizeof packet ? left : sizeof packet;
            const std::size_t got = std::fread(packet, 1, chunk, file);
            sent += static_cast<std::uint32_t>(got);
            if (got < chunk) {
                break;
            }
        }
    }

    // A single record look-up with a type and mode taken from the input, from the start.
    std::rewind(file);
    container::record_reader records(file, size);
    std::uint32_t length = 1;
    const container::record_outcome outcome =
        records.find(data[0], length, (data[size - 1] & 1) != 0);
    check(outcome == container::record_outcome::found || length == 0);
    check(records.position() <= size);
    return 0;
}
