#include "run/input_files.h"

#include "platform/file.h"

#include <cstdio>

namespace run {

bool read_loader(serial::console& out, const char* path, std::vector<std::uint8_t>& program) {
    platform::file_ptr file = platform::open_for_reading(path);
    if (!file) {
        out.print("Error opening file: %s process aborted\n", path != nullptr ? path : "(null)");
        out.wait_key();
        return false;
    }
    std::uint8_t chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) {
        program.insert(program.end(), chunk, chunk + got);
    }
    if (std::ferror(file.get())) {
        out.print("Error reading file %s: %d\n", path, 32);
        return false;
    }
    return true;
}

} // namespace run
