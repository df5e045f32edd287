// The file-system look-up behind platform::status_of, and the 64-bit stream positions, one
// call each on both systems; the rename over an existing file.
#include "platform/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

// The kind and size come from a single stat call. When it fails, errno goes into error and kind
// stays absent. The mode tests made before the check read a zeroed struct and are then discarded.
file_status status_of(const char* path) {
    file_status status;
#ifdef _WIN32
    struct _stat64 info {};
    const int failed = _stat64(path, &info);
    const bool regular = (info.st_mode & _S_IFMT) == _S_IFREG;
    const bool directory = (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    struct stat info {};
    const int failed = stat(path, &info);
    const bool regular = S_ISREG(info.st_mode);
    const bool directory = S_ISDIR(info.st_mode);
#endif
    if (failed != 0) {
        status.error = errno;
        return status;
    }
    if (regular) {
        status.kind = file_kind::regular;
        // A negative size from the system is reported as 0.
        status.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    } else {
        status.kind = directory ? file_kind::directory : file_kind::other;
    }
    return status;
}

namespace {

#ifdef _WIN32
using position_type = __int64;
// Windows takes 64-bit positions through _fseeki64 and _ftelli64; POSIX uses off_t through fseeko
// and ftello.
int seek(std::FILE* file, position_type at, int whence) {
    return _fseeki64(file, at, whence);
}
position_type tell(std::FILE* file) {
    return _ftelli64(file);
}
#else
using position_type = off_t;
int seek(std::FILE* file, position_type at, int whence) {
    return fseeko(file, at, whence);
}
position_type tell(std::FILE* file) {
    return ftello(file);
}
#endif

} // namespace

// Remembers the current position, seeks to the end, reads that offset and seeks back. For a
// 100-byte file read up to byte 10, it returns 100 and the stream is at 10 again. A failure at any
// step gives nothing.
std::optional<std::uint64_t> stream_size(std::FILE* file) {
    const position_type here = tell(file);
    if (here < 0 || seek(file, 0, SEEK_END) != 0) {
        return std::nullopt;
    }
    const position_type end = tell(file);
    if (seek(file, here, SEEK_SET) != 0 || end < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(end);
}

bool seek_to(std::FILE* file, std::uint64_t position) {
    // A position past the largest one the stream takes cannot be reached.
    if (position > static_cast<std::uint64_t>(INT64_MAX) ||
        static_cast<std::uint64_t>(static_cast<position_type>(position)) != position) {
        // With a 32-bit off_t, 5000000000 does not survive the cast back and is refused here, so
        // it is never truncated into a different position.
        return false;
    }
    return seek(file, static_cast<position_type>(position), SEEK_SET) == 0;
}

int rename_over(const char* from, const char* to) {
#ifdef _WIN32
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) {
        return 0;
    }
    // Windows errors are mapped onto errno values so callers handle both systems alike; any other
    // error becomes EIO.
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
#else
    return std::rename(from, to) == 0 ? 0 : errno;
#endif
}

} // namespace platform
