/*
 * Writes a piece of text to a descriptor only if the descriptor can take bytes within a given
 * wait. The writer keeps the descriptor number in a hidden state, and each write first polls for
 * room, then loops over write until every byte has gone.
 */
#include "platform/descriptor_writer.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace platform {

struct descriptor_writer::state {
    int fd = -1;
};

descriptor_writer::descriptor_writer(int fd) : state_(std::make_unique<state>()) {
    state_->fd = fd;
}

descriptor_writer::~descriptor_writer() = default;

write_outcome descriptor_writer::write(const char* text, std::size_t length,
                                       std::uint32_t wait_ms) {
    const int fd = state_->fd;
    if (fd < 0) {
        return write_outcome::failed;
    }
    // A pipe that shows room takes a line of up to PIPE_BUF bytes whole; a file always has room.
    pollfd room{fd, POLLOUT, 0};
    int ready = 0;
    do {
        // An interrupted poll starts again with the full wait, not with what was left of it.
        ready = ::poll(&room, 1, static_cast<int>(wait_ms));
    } while (ready < 0 && errno == EINTR);
    // There was no room before the wait ran out, so the text is dropped rather than queued, and
    // the caller is told so.
    if (ready == 0) {
        return write_outcome::skipped;
    }
    if (ready < 0 || (room.revents & (POLLERR | POLLNVAL)) != 0) {
        return write_outcome::failed;
    }
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that takes no bytes ends as failed rather than looping for ever.
        if (n <= 0) {
            return write_outcome::failed;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return write_outcome::written;
}

} // namespace platform
