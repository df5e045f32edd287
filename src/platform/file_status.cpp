// The file-system look-up behind platform::status_of, and the 64-bit stream positions, one
// call each on both systems.
#include "platform/file.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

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
        status.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    } else {
        status.kind = directory ? file_kind::directory : file_kind::other;
    }
    return status;
}

namespace {

#ifdef _WIN32
using position_type = __int64;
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
        return false;
    }
    return seek(file, static_cast<position_type>(position), SEEK_SET) == 0;
}

} // namespace platform
