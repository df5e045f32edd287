// Lines to an inherited file descriptor that a watching program reads (vantrel --events). A
// reader that lags behind must not stall the flash: a line the descriptor cannot take at once
// is left out whole, and only a call given wait_ms (the run's last line) waits, at most that
// long. A reader that has gone makes the write fail; it never raises a signal that would end
// the run. POSIX writes a pipe without blocking; Windows has no such write for the C runtime's
// descriptors, so a thread of the writer's own does the writes from a bounded queue
// (line_queue.h), and the writer ends that thread when it is destroyed.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

class descriptor_writer {
  public:
    // fd < 0: no descriptor; every write fails.
    explicit descriptor_writer(int fd);
    ~descriptor_writer();
    descriptor_writer(const descriptor_writer&) = delete;
    descriptor_writer& operator=(const descriptor_writer&) = delete;

    write_outcome write(const char* text, std::size_t length, std::uint32_t wait_ms);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace platform
