// The files a run sends, checked before the port is opened: the loader program (read whole and
// kept, it goes to the board from memory) and the data file (read through once; the transfer
// reads it again when the loader asks for it). A file that cannot be used is refused before one
// byte reaches the board.
#pragma once

#include "record/facts.h"
#include "serial/console.h"

#include <cstdint>
#include <string>
#include <vector>

namespace run {

// What the run record tells of a file (its size, hash and refusal).
using record::file_facts;

struct loader_file {
    std::vector<std::uint8_t> program;
    const char* name = nullptr; // the file's own name, as block 0 of the YMODEM batch carries it
    file_facts facts;
};

// One image of the data file as the loader will be given it.
struct image_extent {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct data_file {
    bool container = false;
    std::vector<image_extent> images; // a raw file is one image at the operator's offset
    file_facts facts;
};

// Reads the loader whole. A loader that cannot be opened, is not a regular file, fails to read,
// is empty, or whose name does not fit the YMODEM header is refused: the system's message, one
// line with the reason, and false.
bool check_loader(serial::console& out, const char* path, loader_file& loader);

// Reads the data file through: a raw file must read whole; a container (by its name) must be
// whole from its first record to its last, with at least one image and no two images that
// overlap in the flash. Refused like the loader; warnings (an empty raw file, a raw file that
// begins like a container) are printed and do not refuse it. raw_offset is the operator's -o.
bool check_data_file(serial::console& out, const char* path, std::uint32_t raw_offset,
                     data_file& data);

} // namespace run
