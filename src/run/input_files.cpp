#include "run/input_files.h"

#include "container/container_name.h"
#include "container/image_container.h"
#include "platform/file.h"
#include "run/sha256.h"
#include "ymodem/batch.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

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
// writer) or a device is refused before it is opened.
platform::file_ptr open_regular(const char* path, const char* what, verdict& v) {
    if (path == nullptr) {
        v.refuse("No %s was named.", what);
        return nullptr;
    }
    struct stat info {};
    if (stat(path, &info) != 0) {
        v.refuse("%s: %s.", path, std::strerror(errno));
        return nullptr;
    }
    if (S_ISDIR(info.st_mode)) {
        v.refuse("%s is a directory, not a file.", path);
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        v.refuse("%s is not a regular file (a pipe, a device or a socket).", path);
        return nullptr;
    }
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

bool check_raw(serial::console& out, std::FILE* file, const char* path, std::uint32_t offset,
               data_file& data, verdict& v) {
    std::uint64_t size = 0;
    if (!read_through(file, path, UINT64_MAX, nullptr, size, v)) {
        return false;
    }
    if (size > 0xFFFFFFFFu) {
        return v.refuse("%s holds %llu bytes; an image travels with a 32-bit size.", path,
                        static_cast<unsigned long long>(size));
    }
    data.images.push_back({offset, static_cast<std::uint32_t>(size)});
    if (size == 0) {
        out.print("Warning: %s is empty: the loader gets one packet of 0xFF filler and no image "
                  "byte.\n",
                  path);
        return true;
    }
    // A container under another name is sent whole: say so, it is rarely what was meant.
    std::rewind(file);
    container::record_header header;
    if (container::read_record_header(file, header) == container::record_found) {
        out.print("Warning: %s begins like an image container, but only a file whose own name "
                  "ends in \".bin\" is read as one: it is sent whole as one raw image to 0x%X.\n",
                  path, offset);
    }
    return true;
}

bool check_container(std::FILE* file, const char* path, std::uint32_t offset, data_file& data,
                     verdict& v) {
    long position = 0;
    std::uint32_t size = 0;
    // The images one after the other, with the same reader the transfer uses; every image's
    // data is read whole.
    while (container::next_image(file, offset, size, position) == container::image_found) {
        const std::size_t number = data.images.size() + 1;
        data.images.push_back({offset, size});
        std::uint64_t got = 0;
        if (!read_through(file, path, size, nullptr, got, v)) {
            if (v.reason[0] == '\0') {
                v.refuse("%s is cut short: the file ends %llu bytes into the %u bytes of image "
                         "%zu.",
                         path, static_cast<unsigned long long>(got), size, number);
            }
            return false;
        }
    }
    // A container ends cleanly at the end of its file; anything else is a record the reader
    // cannot use, which may hide images.
    if (std::fgetc(file) != EOF) {
        if (data.images.empty()) {
            return v.refuse("%s holds no flash image that can be read: its first records are "
                            "not a whole image start, flash offset and image data.",
                            path);
        }
        return v.refuse("%s: the records after image %zu cannot be read.", path,
                        data.images.size());
    }
    if (std::ferror(file)) {
        return v.refuse("Reading %s failed: %s.", path, std::strerror(errno));
    }
    if (data.images.empty()) {
        return v.refuse("%s holds no flash image.", path);
    }
    // No image may overwrite another: the flash would hold a mix of both.
    for (std::size_t later = 1; later < data.images.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            const image_extent& a = data.images[earlier];
            const image_extent& b = data.images[later];
            const std::uint64_t a_end = std::uint64_t{a.offset} + a.size;
            const std::uint64_t b_end = std::uint64_t{b.offset} + b.size;
            const std::uint64_t from = a.offset > b.offset ? a.offset : b.offset;
            const std::uint64_t to = a_end < b_end ? a_end : b_end;
            if (from < to) {
                return v.refuse(
                    "Images %zu (0x%08llX-0x%08llX) and %zu (0x%08llX-0x%08llX) of %s overlap at "
                    "0x%08llX-0x%08llX: the later one would overwrite the earlier.",
                    earlier + 1, static_cast<unsigned long long>(a.offset),
                    static_cast<unsigned long long>(a_end - 1), later + 1,
                    static_cast<unsigned long long>(b.offset),
                    static_cast<unsigned long long>(b_end - 1), path,
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(to - 1));
            }
        }
    }
    return true;
}

// The size and SHA-256 of the whole file, read once more from its start; no hash when a read
// fails.
void hash_whole(std::FILE* file, file_facts& facts) {
    std::rewind(file);
    sha256 hash;
    std::uint8_t chunk[8192];
    facts.size = 0;
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        hash.add(chunk, n);
        facts.size += n;
    }
    if (!std::ferror(file)) {
        facts.sha256 = hash.hex_digest();
    }
}

} // namespace

bool check_loader(serial::console& out, const char* path, loader_file& loader) {
    verdict v;
    bool usable = false;
    if (platform::file_ptr file = open_regular(path, "loader (-p)", v)) {
        std::uint64_t got = 0;
        usable = read_through(file.get(), path, UINT64_MAX, &loader.program, got, v);
        if (usable) {
            sha256 hash;
            hash.add(loader.program.data(), loader.program.size());
            loader.facts.size = loader.program.size();
            loader.facts.sha256 = hash.hex_digest();
        }
        if (usable && loader.program.empty()) {
            usable =
                v.refuse("%s is empty: the board would start a program that is not there.", path);
        }
        if (usable && loader.program.size() > 0x7FFFFFFF) {
            usable = v.refuse("%s is too large for the YMODEM header's length.", path);
        }
    }
    if (!usable) {
        out.print("Error opening file: %s process aborted\n", path != nullptr ? path : "(null)");
        out.print("%s\n", v.reason);
        loader.facts.refusal = v.reason;
        return false;
    }
    // Block 0 names the loader by its own file name, as YMODEM senders do.
    loader.name = platform::file_name_of(path);
    const std::size_t longest = ymodem::longest_name(loader.program.size());
    if (std::strlen(loader.name) > longest) {
        out.print("Loader name too long for the YMODEM header (%zu characters, at most %zu): %s\n",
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
    if (platform::file_ptr file = open_regular(path, "data file (-d)", v)) {
        data.container = container::is_container_name(path);
        usable = data.container ? check_container(file.get(), path, raw_offset, data, v)
                                : check_raw(out, file.get(), path, raw_offset, data, v);
        hash_whole(file.get(), data.facts);
    }
    if (!usable) {
        out.print("Error opening file %s: process aborted\n", path != nullptr ? path : "(null)");
        out.print("%s\n", v.reason);
        data.facts.refusal = v.reason;
    }
    return usable;
}

} // namespace run
