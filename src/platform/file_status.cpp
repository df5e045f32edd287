// The file-system look-up behind platform::status_of, one call on both systems.
#include "platform/file.h"

#include <cerrno>
#include <sys/stat.h>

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

} // namespace platform
