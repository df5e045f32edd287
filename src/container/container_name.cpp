#include "container/container_name.h"

#include "platform/file.h"

#include <cstring>

namespace container {

bool is_container_name(const char* path) {
    // The ending is taken from the file's own name: a '.' in a folder's name ("./bios.bin",
    // "fw-1.2/bios.bin") says nothing about the file.
    const char* dot = std::strchr(platform::file_name_of(path), '.');
    if (dot == nullptr) {
        return false;
    }
    static const char ending[] = ".bin";
    for (std::size_t i = 0; i < sizeof ending; ++i) {
        const char c = dot[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != ending[i]) {
            return false;
        }
    }
    return true;
}

} // namespace container
