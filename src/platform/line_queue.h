// Lines handed to a writer thread of their own, for a descriptor that has no write with a time
// limit (the Windows C runtime's): the caller never waits for the reader. The queue holds at
// most a given number of bytes; a line that does not fit is left out whole, never cut. Only the
// last line of a stream waits, and only for a bounded time, until the reader has taken it.
#pragma once

#include "platform/platform.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class line_queue {
  public:
    // Writes the whole text, blocking as long as the reader makes it; false when the reader has
    // gone or the write was cancelled. Runs on the queue's own thread.
    using sink = std::function<bool(const char* text, std::size_t length)>;
    // Called from another thread to cut short a write that blocks (the queue is closing).
    using canceller = std::function<void()>;

    line_queue(std::size_t capacity, sink write, canceller cancel);
    // Ends the thread: lines not written yet are dropped, a write under way is cancelled.
    ~line_queue();
    line_queue(const line_queue&) = delete;
    line_queue& operator=(const line_queue&) = delete;

    // wait_ms 0: the line is queued when it fits (written) or left out (skipped). Otherwise the
    // call waits up to wait_ms for room and then for the line to be written: skipped when the
    // time ran out first. failed once a write has failed.
    write_outcome push(const char* text, std::size_t length, std::uint32_t wait_ms);

  private:
    struct shared;
    void run();

    std::shared_ptr<shared> state_;
    canceller cancel_;
    std::thread thread_;
};

} // namespace platform
