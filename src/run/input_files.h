// The files a run sends, checked before the port is opened: the loader program (read whole and
// kept, it goes to the board from memory) and the data file, whose check gives the transfer its
// plan: each image's offset, size, place in the file and hash (the file is not kept in memory;
// the transfer reads each image again and holds it to its hash). A file that cannot be used is
// refused before one byte reaches the board.
#pragma once

#include "flash/flash_plan.h"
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

struct data_file {
    bool container = false;
    // What the transfer sends: a container's images, or a raw file as one image at the
    // operator's offset.
    flash::transfer_plan plan;
    file_facts facts;
};

// Reads the loader whole. A loader that cannot be opened, is not a regular file, fails to read,
// is empty, or whose name does not fit the YMODEM header (ymodem::name_fits) is refused: the
// system's message, one line with the reason, and false.
bool check_loader(serial::console& out, const char* path, loader_file& loader);

// Reads the data file through and plans its transfer: a raw file must read whole; a container
// (by its name) must be whole from its first record to its last, with at least one image and no
// two images that overlap in the flash. Refused like the loader; warnings (an empty raw file, a
// raw file that begins like a container) are printed and do not refuse it. raw_offset is the
// operator's -o.
bool check_data_file(serial::console& out, const char* path, std::uint32_t raw_offset,
                     data_file& data);

} // namespace run
