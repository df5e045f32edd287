/*
 * Keeps one file open under an exclusive flock for as long as the object lives. open creates the
 * file if needed and blocks until it holds the lock. read_all then reads the file from its start,
 * and append_synced adds text at the end and flushes it to disk. The destructor closes the
 * descriptor, which ends the lock.
 */
#include "platform/locked_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

locked_file::~locked_file() {
    if (handle_ >= 0) {
        // Closing the descriptor releases its flock.
        ::close(static_cast<int>(handle_));
    }
}

bool locked_file::open(const char* path, int& error) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = errno;
        return false;
    }
    // The descriptor is kept before the lock is taken, so the destructor closes it even when flock
    // fails.
    handle_ = fd;
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno;
        return false;
    }
    return true;
}

bool locked_file::read_all(std::string& text, int& error) {
    const int fd = static_cast<int>(handle_);
    text.clear();
    char buffer[8192];
    // pread at an offset of its own reads from the start, whatever O_APPEND writes have done to
    // the file position.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

bool locked_file::append_synced(const std::string& text, int& error) {
    const int fd = static_cast<int>(handle_);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in for it.
            error = put < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

std::string error_text_of(int error) {
    return std::strerror(error);
}

} // namespace platform
