#include "platform/line_queue.h"

#include <chrono>
#include <utility>

namespace platform {

namespace {

// How long the closing queue waits for its thread in each round, cancelling the write that
// holds it, and how many rounds before the thread is left to the process's end.
constexpr auto close_round = std::chrono::milliseconds(50);
constexpr int close_rounds = 40;

} // namespace

// What the caller and the writer thread share; kept alive by both, so that a thread left to the
// process's end never touches freed memory.
struct line_queue::shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t queued_bytes = 0;
    std::size_t capacity = 0;
    std::uint64_t pushed = 0;  // lines queued so far
    std::uint64_t written = 0; // lines written (or dropped by a failure) so far
    bool failed = false;
    bool closing = false;
    bool ended = false; // the thread has returned
    sink write;
};

line_queue::line_queue(std::size_t capacity, sink write, canceller cancel)
    : state_(std::make_shared<shared>()), cancel_(std::move(cancel)) {
    state_->capacity = capacity;
    state_->write = std::move(write);
    thread_ = std::thread([state = state_] {
        std::unique_lock<std::mutex> lock(state->mutex);
        while (true) {
            state->changed.wait(lock, [&] { return state->closing || !state->lines.empty(); });
            if (state->closing) {
                break;
            }
            const std::string line = std::move(state->lines.front());
            lock.unlock();
            const bool ok = state->write(line.data(), line.size());
            lock.lock();
            // The line leaves the queue's count only once written: the reader's pace bounds
            // the bytes held here.
            state->lines.pop_front();
            state->queued_bytes -= line.size();
            ++state->written;
            if (!ok) {
                state->failed = true;
                state->lines.clear();
                state->queued_bytes = 0;
                state->written = state->pushed;
                state->changed.notify_all();
                break;
            }
            state->changed.notify_all();
        }
        state->ended = true;
        state->changed.notify_all();
    });
}

line_queue::~line_queue() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
    // A write that the reader holds up is cancelled, again in each round: the cancel may come
    // just before the thread enters its write.
    for (int round = 0; round < close_rounds && !state_->ended; ++round) {
        lock.unlock();
        if (cancel_) {
            cancel_();
        }
        lock.lock();
        state_->changed.wait_for(lock, close_round, [&] { return state_->ended; });
    }
    const bool ended = state_->ended;
    lock.unlock();
    if (ended) {
        thread_.join();
    } else {
        // A write that no cancel reaches: the process's end takes the thread.
        thread_.detach();
    }
}

write_outcome line_queue::push(const char* text, std::size_t length, std::uint32_t wait_ms) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->failed) {
        return write_outcome::failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    const auto fits = [&] {
        return state_->failed || state_->queued_bytes + length <= state_->capacity;
    };
    if (!fits() && (wait_ms == 0 || !state_->changed.wait_until(lock, deadline, fits))) {
        return write_outcome::skipped;
    }
    if (state_->failed) {
        return write_outcome::failed;
    }
    state_->lines.emplace_back(text, length);
    state_->queued_bytes += length;
    const std::uint64_t number = ++state_->pushed;
    state_->changed.notify_all();
    if (wait_ms == 0) {
        return write_outcome::written;
    }
    const bool done = state_->changed.wait_until(
        lock, deadline, [&] { return state_->failed || state_->written >= number; });
    if (state_->failed) {
        return write_outcome::failed;
    }
    return done ? write_outcome::written : write_outcome::skipped;
}

} // namespace platform
