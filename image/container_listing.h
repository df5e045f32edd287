// What a ".bin" image container holds, read with the tool's own container reader: every record
// in file order, and the images in the order and with the offsets vantrel sends them, with
// vantrel's own verdict on the file (container/container_check.h) and, when it refuses the file,
// the first byte it cannot use.
#pragma once

#include "container/container_check.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace image {

struct listed_record {
    std::uint64_t at = 0; // file offset of the record's first byte
    std::uint8_t type = 0;
    std::uint8_t extension_length = 0;
    std::uint32_t data_length = 0;
    std::uint64_t data_at = 0; // file offset of its first data byte
};

struct listed_image {
    std::uint64_t data_at = 0; // file offset of the image's first byte
    std::uint32_t flash_offset = 0;
    std::uint32_t size = 0;
    std::uint32_t offset_length = 0; // data length of its flash offset record (at most 4)

    std::uint64_t flash_end() const { return std::uint64_t{flash_offset} + size; }
};

// Whether vantrel programs the whole file or refuses it before it opens the port: the one
// judgement both tools make.
using verdict = container::verdict;

struct container_listing {
    std::uint64_t file_size = 0;
    // Every record whose header could be read, walked by data lengths from the file's start.
    std::vector<listed_record> records;
    // Why the walk ended before the end of the file, and at which byte; empty when the records
    // fill the file (the last one may lack its closing bytes).
    std::string records_stop;
    std::uint64_t records_stop_at = 0;
    // The images the tool finds, in the order it sends them; the tool's -o is taken as 0 (its
    // default), which only matters for flash offset records shorter than 4 bytes.
    std::vector<listed_image> images;
    verdict outcome = verdict::no_image;
    // Unless flashable: vantrel's reason for refusing the file, naming it by the path given,
    // then the first byte the tool cannot use (a missing byte is named by the file's length)
    // and what is wrong there.
    std::string refusal;
    std::uint64_t error_at = 0;
    std::string error;
};

// Lists a container file opened for reading in binary mode; the file's position is changed.
// path names the file in the refusal. A file whose size cannot be taken (not seekable) gives
// read_failed.
container_listing list_container(std::FILE* file, const char* path = "the file");

// A line that says what vantrel does with a file of this verdict.
std::string verdict_text(const container_listing& listing);

} // namespace image
