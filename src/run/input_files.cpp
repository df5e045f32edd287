#include "run/input_files.h"

#include "container/container_check.h"
#include "container/container_name.h"
#include "container/image_container.h"
#include "platform/file.h"
#include "record/sha256.h"
#include "ymodem/batch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace run {

namespace {

// Why a file cannot be used, said after the system's own message; empty when it can.
struct verdict {
    char reason[320] = "";

    bool refuse(const char* format, ...) __attribute__((format(VANTREL_PRINTF_FORMAT, 2, 3)));
};

bool verdict::refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    return false;
}

// Opens a file that must be a regular file: a directory, a FIFO (whose open would wait for a
// writer) or a device is refused before it is opened. size_out is the size the file system
// gives, known before one byte is read.
platform::file_ptr open_regular(const char* path, const char* what, std::uint64_t& size_out,
                                verdict& v) {
    if (path == nullptr) {
        v.refuse("No %s was named.", what);
        return nullptr;
    }
    const platform::file_status status = platform::status_of(path);
    switch (status.kind) {
    case platform::file_kind::absent:
        v.refuse("%s: %s.", path, std::strerror(status.error));
        return nullptr;
    case platform::file_kind::directory:
        v.refuse("%s is a directory, not a file.", path);
        return nullptr;
    case platform::file_kind::other:
        v.refuse("%s is not a regular file (a pipe, a device or a socket).", path);
        return nullptr;
    case platform::file_kind::regular:
        break;
    }
    size_out = status.size;
    platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        v.refuse("%s: %s.", path, std::strerror(errno));
    }
    return file;
}

// Reads count bytes (or to the end of the file when count is the largest value) and keeps them
// in kept when it is given; false with the reason when a read fails or the file ends first.
bool read_through(std::FILE* file, const char* path, std::uint64_t count,
                  std::vector<std::uint8_t>* kept, std::uint64_t& got, verdict& v) {
    std::uint8_t chunk[8192];
    got = 0;
    while (got < count) {
        const std::uint64_t want = count - got < sizeof chunk ? count - got : sizeof chunk;
        errno = 0;
        const std::size_t n = std::fread(chunk, 1, static_cast<std::size_t>(want), file);
        if (kept != nullptr) {
            kept->insert(kept->end(), chunk, chunk + n);
        }
        got += n;
        if (n < want) {
            if (std::ferror(file)) {
                return v.refuse("Reading %s failed: %s.", path,
                                errno != 0 ? std::strerror(errno) : "read error");
            }
            return count == UINT64_MAX;
        }
    }
    return true;
}

// The largest image: its size travels to the loader in 32 bits.
constexpr std::uint64_t largest_image = 0xFFFFFFFFu;
// The largest loader: block 0 of the YMODEM batch gives its length as a signed 32-bit number.
constexpr std::uint64_t largest_loader = 0x7FFFFFFF;

std::string too_large_for_an_image(const char* path, std::uint64_t size) {
    char text[320];
    std::snprintf(text, sizeof text, "%s holds %llu bytes; an image travels with a 32-bit size.",
                  path, static_cast<unsigned long long>(size));
    return text;
}

// The same range rule as for a container's images: the loader's range never wraps to 0.
bool check_raw_range(const char* path, std::uint32_t offset, std::uint64_t size, verdict& v) {
    if (container::fits_flash(offset, size)) {
        return true;
    }
    return v.refuse("%s (%llu bytes at -o 0x%08X) runs past the end of the 32-bit flash address "
                    "space: the loader would be given a range that wraps to 0.",
                    path, static_cast<unsigned long long>(size), offset);
}

bool check_raw(serial::console& out, std::FILE* file, const char* path, std::uint32_t offset,
               data_file& data, verdict& v) {
    std::uint64_t size = 0;
    if (!read_through(file, path, UINT64_MAX, nullptr, size, v)) {
        return false;
    }
    if (size > largest_image) {
        return v.refuse("%s", too_large_for_an_image(path, size).c_str());
    }
    if (!check_raw_range(path, offset, size, v)) {
        return false;
    }
    data.plan.images.push_back({offset, static_cast<std::uint32_t>(size), 0, {}});
    if (size == 0) {
        out.print_toned(
            serial::tone::warning,
            "Warning: %s is empty: the loader gets one packet of 0xFF filler and no image "
            "byte.\n",
            path);
        return true;
    }
    // A container under another name is sent whole: say so, it is rarely what was meant.
    std::rewind(file);
    container::record_reader reader(file, size);
    container::record_header header;
    if (reader.read_header(header) == container::record_outcome::found) {
        out.print_toned(
            serial::tone::warning,
            "Warning: %s begins like an image container, but only a file whose own name "
            "ends in \".bin\" is read as one: it is sent whole as one raw image to 0x%X.\n",
            path, offset);
    }
    return true;
}

// The container's judgement is the one orlik-image list gives (container/container_check.h).
bool check_container(std::FILE* file, const char* path, std::uint32_t offset, data_file& data,
                     verdict& v) {
    const container::container_report judged = container::judge_container(file, path, offset);
    for (const container::image_location& image : judged.images) {
        data.plan.images.push_back({image.offset, image.size, image.data_at, {}});
    }
    if (judged.outcome != container::verdict::flashable) {
        return v.refuse("%s", judged.reason.c_str());
    }
    return true;
}

// The SHA-256 of each planned image, taken as the whole file goes by: the images lie one after
// the other in the file, each from its data_at for its size.
class image_hashes {
  public:
    explicit image_hashes(std::vector<flash::planned_image>& images) : images_(images) {}

    // The bytes of the file from position at on.
    void add(std::uint64_t at, const std::uint8_t* bytes, std::size_t count) {
        const std::uint64_t end = at + count;
        while (next_ < images_.size()) {
            const flash::planned_image& image = images_[next_];
            const std::uint64_t from = image.data_at > at ? image.data_at : at;
            const std::uint64_t image_end = image.data_at + image.size;
            const std::uint64_t to = image_end < end ? image_end : end;
            if (from < to) {
                hash_.add(bytes + (from - at), static_cast<std::size_t>(to - from));
            }
            if (image_end > end) {
                return;
            }
            finish();
        }
    }
    // Images that the file ends in keep the hash of the bytes it holds: the transfer finds the
    // file shorter than its plan.
    void end_of_file() {
        while (next_ < images_.size()) {
            finish();
        }
    }

  private:
    void finish() {
        images_[next_++].sha256 = hash_.hex_digest();
        hash_ = digest::sha256();
    }

    std::vector<flash::planned_image>& images_;
    std::size_t next_ = 0;
    digest::sha256 hash_;
};

// The size and SHA-256 of the whole file, and those of its planned images, read once more from
// its start; no hashes when a read fails.
void hash_whole(std::FILE* file, data_file& data) {
    std::rewind(file);
    digest::sha256 hash;
    image_hashes images(data.plan.images);
    std::uint8_t chunk[8192];
    data.facts.size = 0;
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        hash.add(chunk, n);
        images.add(data.facts.size, chunk, n);
        data.facts.size += n;
    }
    images.end_of_file();
    if (!std::ferror(file)) {
        data.facts.sha256 = hash.hex_digest();
    }
}

} // namespace

bool check_loader(serial::console& out, const char* path, loader_file& loader) {
    verdict v;
    bool usable = false;
    std::uint64_t size = 0;
    if (platform::file_ptr file = open_regular(path, "loader (-p)", size, v)) {
        std::uint64_t got = 0;
        // Size first: a loader too large for the header is refused before it is read into
        // memory.
        usable = size <= largest_loader ||
                 v.refuse("%s is too large for the YMODEM header's length.", path);
        usable = usable && read_through(file.get(), path, UINT64_MAX, &loader.program, got, v);
        if (usable) {
            digest::sha256 hash;
            hash.add(loader.program.data(), loader.program.size());
            loader.facts.size = loader.program.size();
            loader.facts.sha256 = hash.hex_digest();
        }
        if (usable && loader.program.empty()) {
            usable =
                v.refuse("%s is empty: the board would start a program that is not there.", path);
        }
        if (usable && loader.program.size() > largest_loader) {
            usable = v.refuse("%s is too large for the YMODEM header's length.", path);
        }
    }
    if (!usable) {
        out.print_toned(serial::tone::failure, "Error opening file: %s process aborted\n",
                        path != nullptr ? path : "(null)");
        out.print("%s\n", v.reason);
        loader.facts.refusal = v.reason;
        return false;
    }
    // Block 0 names the loader by its own file name, as YMODEM senders do.
    loader.name = platform::file_name_of(path);
    if (!ymodem::name_fits(loader.name, loader.program.size())) {
        const std::size_t longest = ymodem::longest_name(loader.program.size());
        out.print_toned(
            serial::tone::failure,
            "Loader name too long for the YMODEM header (%zu characters, at most %zu): %s\n",
            std::strlen(loader.name), longest, loader.name);
        loader.facts.refusal = "Loader name too long for the YMODEM header.";
        return false;
    }
    return true;
}

bool check_data_file(serial::console& out, const char* path, std::uint32_t raw_offset,
                     data_file& data) {
    verdict v;
    bool usable = false;
    std::uint64_t size = 0;
    if (platform::file_ptr file = open_regular(path, "data file (-d)", size, v)) {
        data.plan.data_path = path;
        data.container = container::is_container_name(path);
        // Size first: a raw file that cannot travel as one image is refused before it is read
        // (and hashed); the checks after the read still hold for a file that grew meanwhile.
        if (!data.container && size > largest_image) {
            v.refuse("%s", too_large_for_an_image(path, size).c_str());
        } else if (!data.container && !container::fits_flash(raw_offset, size)) {
            check_raw_range(path, raw_offset, size, v);
        } else {
            usable = data.container ? check_container(file.get(), path, raw_offset, data, v)
                                    : check_raw(out, file.get(), path, raw_offset, data, v);
            hash_whole(file.get(), data);
        }
    }
    if (!usable) {
        out.print_toned(serial::tone::failure, "%s", flash::data_file_abort_line(path).c_str());
        out.print("%s\n", v.reason);
        data.facts.refusal = v.reason;
    }
    return usable;
}

} // namespace run
