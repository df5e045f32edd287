// Files as the tool reads them: opened in byte mode, closed on every way out, and the file's own
// name taken from a path with the separators of the platform the tool was built for.
#pragma once

#include <cstdio>
#include <memory>

namespace platform {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens a file for reading in byte mode; empty when it cannot be opened (errno tells why).
inline file_ptr open_for_reading(const char* path) {
    return file_ptr(path != nullptr ? std::fopen(path, "rb") : nullptr);
}

// True for a character that ends a component of a path: '/' everywhere; on Windows also '\'
// and the ':' after a drive letter ("C:bios.bin").
constexpr bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

// The last component of a path: the file's own name.
inline const char* file_name_of(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (is_path_separator(*p)) {
            name = p + 1;
        }
    }
    return name;
}

} // namespace platform
