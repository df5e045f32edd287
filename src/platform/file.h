// Files as the tool reads them: opened in byte mode, closed on every way out, and the file's own
// name taken from a path with the separators of the platform the tool was built for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

namespace platform {

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens a file for reading in byte mode; empty when it cannot be opened (errno tells why).
inline file_ptr open_for_reading(const char* path) {
    return file_ptr(path != nullptr ? std::fopen(path, "rb") : nullptr);
}

// What a path names, as the file system tells it without opening it: a FIFO is never opened to
// find out (its open would wait for the other end), and a file's size is known before one byte
// of it is read.
enum class file_kind {
    absent,    // the path cannot be looked up (error tells why)
    regular,   // a regular file, of size bytes
    directory, // a directory
    other,     // a pipe, a device or a socket
};

struct file_status {
    file_kind kind = file_kind::absent;
    std::uint64_t size = 0; // regular files only
    int error = 0;          // the system error number when absent
};

// Looks path up (symbolic links followed).
file_status status_of(const char* path);

// The size of an open stream in 64 bits, its position kept: for a file, a memory stream or any
// other stream that can be positioned; nothing when the stream cannot tell.
std::optional<std::uint64_t> stream_size(std::FILE* file);

// Moves an open stream to position bytes from its start; false when the stream refuses.
bool seek_to(std::FILE* file, std::uint64_t position);

// Renames the file from to the name to, replacing a file of that name in one step: rename() does
// so on POSIX, but on Windows it refuses an existing target. 0, or the errno value of the failure.
int rename_over(const char* from, const char* to);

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
